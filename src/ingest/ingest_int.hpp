// Private to src/ingest: the one form of a folder's path text.
#pragma once

#include <string>
#include <string_view>

namespace ardeno::ingest::detail {

// A folder's path text with repeated and trailing slashes dropped (a lone "/" stays), so two
// spellings of one folder read alike. Letter case counts, as it does in Linux file names; "." and
// ".." stay as written.
std::string folder_form(std::string_view folder);

}  // namespace ardeno::ingest::detail
