// Remote names and paths: which names FTP can carry, how a server may read them, and how paths below
// the site folder are built and cut. Private to src/publish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardeno::publish::detail {

// A name that FTP's line-based commands cannot carry (CR, LF or NUL); such names are refused.
bool unsendable_name(std::string_view name);
// The name with CR, LF and NUL written as \r, \n and \0, for an error text.
std::string shown_name(std::string_view name);

// A folder path as servers answer PWD: no final "/" except for the root itself.
std::string without_final_slash(std::string path);
// "/site" + "a" -> "/site/a"; "/" + "a" -> "/a".
std::string child_path(const std::string& folder, std::string_view name);

// The name as a server that ignores case, or drops trailing spaces and dots, takes it: two names
// equal in this form may reach one file there.
std::string loose_name(std::string_view name);
// The path's parts: "images/g/1.jpg" -> images, g, 1.jpg.
std::vector<std::string> parts_of(const std::string& rel);
// A path with each of its parts in the loose form.
std::string loose_path(const std::string& rel);

}  // namespace ardeno::publish::detail
