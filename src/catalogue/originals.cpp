#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "catalogue/catalogue.hpp"
#include "common/text.hpp"
#include "db/db.hpp"

namespace ardeno::catalogue {

namespace fs = std::filesystem;

namespace {

// Handed to the opener as an absolute path, so it can never be read as a helper's option.
fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// The scheme of a link, lower-cased, or "" when the text has none.
std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return ascii_lower(url.substr(0, colon));
}

}  // namespace

Result<OriginalFile> original_file(std::int64_t photo_id) {
  std::string root, rel;
  OriginalFile file;
  {
    db::Guard g = db::conn().lock();
    auto st = g->row_by_id(
        "SELECT s.root_path, COALESCE(p.relative_path_bytes, p.relative_path), p.mime, p.sha256\n"
        "FROM photos p JOIN sources s ON s.id = p.source_id\n"
        "WHERE p.id = ?1",
        photo_id);
    if (!st) return fail(st.error());
    root = st->text(0);
    rel = st->bytes(1);  // the name's own bytes where they are not UTF-8
    file.mime = st->opt_text(2);
    file.sha256 = st->text(3);
  }
  file.path = join_original(root, rel);
  return file;
}

Result<fs::path> original_path(std::int64_t photo_id) {
  auto file = original_file(photo_id);
  if (!file) return fail(file.error());
  return std::move(file->path);
}

fs::path join_original(std::string_view root, std::string_view relative) {
  // Joined as text: a relative path that starts with "/" must stay below the root, which
  // path::operator/ would replace with it.
  std::string joined(root);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined += relative;
  return fs::path(std::move(joined));
}

Status open_original(std::int64_t photo_id, Opener& opener) {
  auto path = original_path(photo_id);
  if (!path) return fail(path.error());
  // The desktop's helper reports a missing file only after it has started, and not always; asking
  // first gives the user the plain reason.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return fail("open failed", os_error_text(errno));
  if (auto r = opener.open(absolute_or_same(*path).native()); !r) return fail("open failed", r.error());
  return {};
}

Status reveal_original(std::int64_t photo_id, Opener& opener) {
  auto path = original_path(photo_id);
  if (!path) return fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("file not found", path_text(*path));
  if (auto r = opener.reveal(absolute_or_same(*path)); !r) return fail("explorer spawn failed", r.error());
  return {};
}

Status open_url(std::string_view url, Opener& opener) {
  const std::string scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return fail(std::string(kUrlRefused));
  // Control characters have no place in a link and could confuse the helper's own parsing.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail(std::string(kUrlRefused));
  return opener.open(std::string(url));
}

}  // namespace ardeno::catalogue
