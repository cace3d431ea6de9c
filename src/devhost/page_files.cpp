#include "devhost/page_files_int.hpp"
#include "pagefiles/pagefiles.hpp"

namespace ardeno::devhost {

// The page files stored in the program. The page's script finds this host by itself (no shell
// interface in the window, a token in the address), so the files are served exactly as stored.
std::optional<PageFile> page_file(std::string_view path) {
  auto file = pagefiles::lookup(path);
  if (!file) return std::nullopt;
  return PageFile{std::string(file->content_type), std::move(file->bytes)};
}

}  // namespace ardeno::devhost
