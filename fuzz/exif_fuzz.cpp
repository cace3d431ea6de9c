// EXIF reader over any bytes: every container, the IFD walk and the orientation.
#include <cmath>
#include <cstdlib>

#include "metadata/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto f = ardeno::metadata::exif_fields_from_bytes(bytes);
  if (f.lat.has_value() != f.lon.has_value()) std::abort();
  if (f.lat && (!(std::fabs(*f.lat) <= 90) || !(std::fabs(*f.lon) <= 180))) std::abort();
  if (f.taken_at && f.taken_at->empty()) std::abort();
  const int o = ardeno::metadata::read_exif_orientation(std::span<const std::uint8_t>(data, size));
  if (o < 1 || o > 8) std::abort();
  return 0;
}
