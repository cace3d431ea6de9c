/*
 * Checks how a request path becomes a stored page file: the path is normalised to a key, the key
 * is looked up in a table of Brotli-compressed entries, and the match is returned decompressed
 * with its content type. Paths that match no entry get the index page, so the tests compare the
 * returned key as well as testing for a result. Some tests use the table built into the program
 * and compare it with files in the source and build trees. The damage test packs small tables of
 * its own and passes them to lookup_in.
 */
#include "pagefiles/pagefiles.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ardeno::pagefiles {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, which shows up as a mismatch in the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> pack(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // The encoder set size to the length it wrote. Left at full capacity, the buffer would carry
  // bytes after the stream, which the damage test expects to be rejected.
  out.resize(size);
  return out;
}

TEST(PageFiles, LookupRuleOverTheStoredTable) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Backslashes count as slashes, and empty or "." segments drop out. A ".." is not resolved:
  // "/../main.js" gets the index page, not "/main.js".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/main.js", "/main.js"},
      {"/main.js/", "/main.js"},
      {"\\main.js", "/main.js"},
      {"//vendor//pdfjs/./pdf.min.mjs", "/vendor/pdfjs/pdf.min.mjs"},
      {"/vendor\\pdfjs\\pdf.worker.min.mjs", "/vendor/pdfjs/pdf.worker.min.mjs"},
      {"/index", "/index.html"},
      {"/no-such-image.png", "/index.html"},
      {"/vendor/pdfjs", "/index.html"},
      {"/../main.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto file = lookup(c.path);
    ASSERT_TRUE(file.has_value()) << c.path;
    EXPECT_EQ(file->key, c.key) << c.path;
    EXPECT_FALSE(file->bytes.empty()) << c.path;
  }
}

TEST(PageFiles, ContentTypesByExtension) {
  EXPECT_EQ(lookup("/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(lookup("/main.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(lookup("/vendor/pdfjs/pdf.min.mjs")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(lookup("/styles.css")->content_type, "text/css; charset=utf-8");
  // Asked directly, because lookup would answer an unknown path with the index page and its type.
  EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

TEST(PageFiles, StoredBytesAreTheBuiltFiles) {
  EXPECT_EQ(lookup("/index.html")->bytes, slurp(ARDENO_SOURCE_DIR "/web/index.html"));
  EXPECT_EQ(lookup("/styles.css")->bytes, slurp(ARDENO_BINARY_DIR "/web/styles.css"));
  EXPECT_EQ(lookup("/vendor/pdfjs/pdf.worker.min.mjs")->bytes,
            slurp(ARDENO_SOURCE_DIR "/node_modules/pdfjs-dist/build/pdf.worker.min.mjs"));
  // Each page module is stored on its own, under its path in web/src, as the browser asks for it by import.
  const std::filesystem::path src = ARDENO_SOURCE_DIR "/web/src";
  std::size_t modules = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (entry.path().extension() != ".js") continue;
    ++modules;
    // For example, web/src/base/bridge.js gives "/base/bridge.js".
    const std::string key = "/" + entry.path().lexically_relative(src).generic_string();
    auto file = lookup(key);
    ASSERT_TRUE(file.has_value()) << key;
    // A module absent from the table would still return the index page, so only the key shows it
    // is stored.
    EXPECT_EQ(file->key, key);
    EXPECT_EQ(file->content_type, "text/javascript; charset=utf-8") << key;
    EXPECT_EQ(file->bytes, slurp(entry.path().string())) << key;
  }
  EXPECT_GT(modules, 1u);
  EXPECT_NE(lookup("/main.js")->bytes.find("import "), std::string::npos);
  EXPECT_NE(lookup("/base/bridge.js")->bytes.find("export const bridge ="), std::string::npos);
  // The four others are index.html, styles.css and the two pdfjs files.
  EXPECT_EQ(stored_files().size(), modules + 4);
}

TEST(PageFiles, DamagedEntryFallsThroughToTheNextCandidate) {
  const auto index = pack("<html>index</html>");
  const auto script = pack("console.log(1);");
  auto damaged = script;
  damaged.resize(damaged.size() / 2);  // truncated stream
  auto trailing = script;
  trailing.push_back(0x42);  // bytes after a complete stream

  const StoredFile good[] = {{"/index.html", index}, {"/app.js", script}};
  const StoredFile cut[] = {{"/index.html", index}, {"/app.js", damaged}};
  const StoredFile extra[] = {{"/index.html", index}, {"/app.js", trailing}};
  const StoredFile no_index[] = {{"/app.js", damaged}};

  EXPECT_EQ(lookup_in(good, "/app.js")->bytes, "console.log(1);");
  EXPECT_EQ(lookup_in(cut, "/app.js")->key, "/index.html");
  EXPECT_EQ(lookup_in(extra, "/app.js")->key, "/index.html");
  // With no index entry to fall back on, nothing is left to return.
  EXPECT_FALSE(lookup_in(no_index, "/app.js").has_value());
  EXPECT_FALSE(decompress({}).has_value());
}

TEST(PageFiles, NormalisedKeys) {
  EXPECT_EQ(normalise_key("index.html"), "/index.html");
  EXPECT_EQ(normalise_key("a\\b//c/"), "/a/b/c");
  EXPECT_EQ(normalise_key(""), "/");
}

}  // namespace
}  // namespace ardeno::pagefiles
