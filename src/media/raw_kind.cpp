// The RAW test used by the previews. The catalogue's file kinds live with the media kinds; this
// follows the same list of RAW extensions, compared in ASCII lower case.
#include <array>

#include "common/text.hpp"
#include "media/internal.hpp"

namespace ardeno::media::detail {

bool is_raw_path(const std::filesystem::path& p) {
  static constexpr std::array<std::string_view, 16> kRaw = {"cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "raf",
                                                            "orf", "rw2", "dng", "pef", "3fr", "iiq", "x3f", "srw"};
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  for (auto r : kRaw)
    if (ext == r) return true;
  return false;
}

}  // namespace ardeno::media::detail
