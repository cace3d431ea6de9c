// The page files the loopback host serves for GET requests outside /ipc, /events, /shell and /__test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ardeno::devhost {

struct PageFile {
  std::string content_type;
  std::string body;
};

// The embedded page file for a request path ("/" is the page itself), or none (answered 404). The
// page's interface script must be the one that talks to this host over HTTP (/ipc, /events, /shell).
std::optional<PageFile> page_file(std::string_view path);

}  // namespace ardeno::devhost
