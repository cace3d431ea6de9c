#include "devhost/page_files.hpp"

namespace ardeno::devhost {

// No page files are embedded in this build yet, so every page path answers 404.
std::optional<PageFile> page_file(std::string_view) { return std::nullopt; }

}  // namespace ardeno::devhost
