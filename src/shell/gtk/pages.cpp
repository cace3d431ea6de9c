// The page files served on the ardeno:// scheme: the stored, compressed table and its lookup.
#include "pagefiles/pagefiles.hpp"
#include "shell/gtk/app.hpp"

namespace ardeno::shell {

std::optional<PageFile> lookup_page(std::string_view path) {
  auto file = pagefiles::lookup(path);
  if (!file) return std::nullopt;
  return PageFile{std::move(file->bytes), std::string(file->content_type)};
}

}  // namespace ardeno::shell
