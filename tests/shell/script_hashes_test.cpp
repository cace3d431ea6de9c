/*
 * Follows script hashes from a script's text to the policy that lets it run. A script is hashed
 * into a quoted source expression, the expressions are stored globally or per page path, and a
 * page's list is then added to a policy string or to the policy meta tags in its HTML. The last
 * test checks that the application context hands back the hashes it was built with.
 */
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace ardeno::shell {
namespace {

TEST(ScriptHashes, SourceExpressionOfAScript) {
  // Known SHA-256 digests: the empty text and "alert('Hello, world.');" (the example in the W3C Content Security Policy document).
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // The length does not depend on the script: 8 characters of "'sha256-", 44 of base64 for a
  // 32-byte digest, and the closing quote make 53.
  EXPECT_EQ(script_hash_source("window.x = 1;").size(), 53u);
}

TEST(ScriptHashes, QueryByPagePathPutsTheGlobalOnesFirst) {
  ScriptHashes h;
  h.global = {"'sha256-a'", "'sha256-b'"};
  h.per_page["/index.html"] = {"'sha256-c'"};
  EXPECT_EQ(h.for_page("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-c'"}));
  // A path without an entry of its own still gets the global hashes, and an empty set gives an
  // empty list.
  EXPECT_EQ(h.for_page("/other.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
  EXPECT_EQ(ScriptHashes{}.for_page("/index.html"), std::vector<std::string>{});
}

// Hashes are appended to the directive that governs scripts, and the rest of the text is kept as
// it was, including letter case and trailing spaces.
TEST(ScriptHashes, PolicyGainsTheHashesWhereScriptsAreGoverned) {
  const std::vector<std::string> two = {"'sha256-A'", "'sha256-B'"};
  struct Case {
    const char* name;
    std::string policy, want;
  };
  // With default-src alone, its sources are copied into a new script-src, because that directive
  // replaces default-src for scripts and would otherwise lose 'self'. The default-src stays
  // unchanged, so other kinds of content gain nothing. A policy that governs neither is left
  // alone, since adding script-src would start restricting scripts.
  const Case cases[] = {
      {"script-src extended in place", "default-src 'self'; script-src 'self' https://cdn.example; object-src 'none'",
       "default-src 'self'; script-src 'self' https://cdn.example 'sha256-A' 'sha256-B'; object-src 'none'"},
      {"last directive, trailing space kept", "script-src 'self' ", "script-src 'self' 'sha256-A' 'sha256-B' "},
      {"names are case-insensitive", "Script-Src 'self'", "Script-Src 'self' 'sha256-A' 'sha256-B'"},
      {"only the first script-src counts", "script-src 'self'; script-src https:",
       "script-src 'self' 'sha256-A' 'sha256-B'; script-src https:"},
      {"scripts fall back to default-src", "default-src 'self'; img-src data:",
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"default-src with a trailing semicolon", "default-src 'none';",
       "default-src 'none'; script-src 'none' 'sha256-A' 'sha256-B'"},
      {"nothing governs scripts", "img-src data:; style-src 'self'", "img-src data:; style-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_script_sources(c.policy, two), c.want) << c.name;
  EXPECT_EQ(extend_script_sources("script-src 'self'", {}), "script-src 'self'");
}

TEST(ScriptHashes, PageMetaTagsAreExtendedAndNothingElse) {
  const std::vector<std::string> one = {"'sha256-A'"};
  // Two policy tags, differing in letter case and closing style, must change. The description tag
  // and the body hold the same policy text as decoys and must not.
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\">\n"
      "<META HTTP-EQUIV=\"content-security-policy\" content=\"script-src 'self'; object-src 'none'\">\n"
      "<meta name=\"description\" content=\"script-src 'self'\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\"/>\n"
      "</head><body>script-src 'self'</body></html>";
  const std::string want =
      "<!doctype html><html><head><meta charset=\"utf-8\">\n"
      "<META HTTP-EQUIV=\"content-security-policy\" content=\"script-src 'self' 'sha256-A'; object-src 'none'\">\n"
      "<meta name=\"description\" content=\"script-src 'self'\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self' 'sha256-A'\"/>\n"
      "</head><body>script-src 'self'</body></html>";
  EXPECT_EQ(with_script_hashes(page, one), want);
  // With no hashes the page comes back unchanged, and so does one that ends in the middle of a
  // meta tag.
  EXPECT_EQ(with_script_hashes(page, {}), page);
  EXPECT_EQ(with_script_hashes("<p>no head</p><meta", one), "<p>no head</p><meta");
}

TEST(ScriptHashes, ContextCarriesTheHashesItWasGiven) {
  ScriptHashes h;
  h.global = {script_hash_source("one")};
  auto ctx = build_app_context(h);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->script_hashes.for_page("/index.html"), h.global);
  // The version string must agree with its three numeric parts joined by dots, so they have to be
  // changed together.
  EXPECT_EQ(std::string(ctx->version), std::to_string(ctx->version_major) + "." + std::to_string(ctx->version_minor) +
                                           "." + std::to_string(ctx->version_patch));
}

}  // namespace
}  // namespace ardeno::shell
