// Remote names and paths.
#include "common/text.hpp"
#include "publish/names_int.hpp"

namespace ardeno::publish::detail {

// The length 3 is spelled out because a view built from the literal alone would end at its NUL,
// and names holding one would pass.
bool unsendable_name(std::string_view name) { return name.find_first_of(std::string_view("\r\n\0", 3)) != name.npos; }

std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return utf8_lossy(out);
}

// Repeated final slashes all go: "/site//" gives "/site". The size test stops at one character, so
// "/" stays and an empty path stays empty.
std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string child_path(const std::string& folder, std::string_view name) {
  return (folder == "/" ? folder : folder + "/") + std::string(name);
}

// "Index.HTM. ." gives "index.htm"; a name of only dots and spaces gives an empty string.
std::string loose_name(std::string_view name) {
  std::string out = ascii_lower(name);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

std::vector<std::string> parts_of(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The test is <= so that the text after a final slash counts as a part: "a/" gives "a" and "",
  // and an empty path gives one empty part.
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string loose_path(const std::string& rel) {
  std::string out;
  bool first = true;
  for (const auto& part : parts_of(rel)) {
    if (!first) out += '/';
    out += loose_name(part);
    first = false;
  }
  return out;
}

}  // namespace ardeno::publish::detail
