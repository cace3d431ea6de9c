// XMP reader over any bytes: the JPEG segment walk and the packet search.
#include <cstdlib>

#include "common/text.hpp"
#include "metadata/metadata.hpp"

namespace {
void check(const ardeno::metadata::XmpFields& f) {
  if (f.rating && (*f.rating < 0 || *f.rating > 5)) std::abort();
  if (f.label && (f.label->empty() || !ardeno::is_valid_utf8(*f.label))) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(ardeno::metadata::xmp_fields_from_jpeg(bytes));
  check(ardeno::metadata::parse_xmp_packet(bytes));
  return 0;
}
