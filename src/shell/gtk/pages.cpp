// The page files served on the ardeno:// scheme.
#include "shell/gtk/app.hpp"

namespace ardeno::shell {

std::optional<PageFile> lookup_page(std::string_view) {
  return PageFile{"<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tolvanic Ardeno</title></head>"
                  "<body><p id=\"status\">Tolvanic Ardeno</p></body></html>",
                  "text/html; charset=utf-8"};
}

}  // namespace ardeno::shell
