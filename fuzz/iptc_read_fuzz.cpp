// IPTC reader over any bytes: the JPEG walk, the image resources and the datasets. The answer must
// always be an object of texts (keywords an array of texts) that serialises as JSON.
#include <cstdlib>

#include "metadata/metadata.hpp"

namespace {
void check(const ardeno::metadata::IptcFields& f) {
  if (!f.is_object()) std::abort();
  for (const auto& [key, value] : f.items()) {
    if (key == "keywords") {
      if (!value.is_array()) std::abort();
      for (const auto& k : value)
        if (!k.is_string()) std::abort();
    } else if (!value.is_string()) {
      std::abort();
    }
  }
  (void)f.dump();  // throws on text that is not valid UTF-8
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(ardeno::metadata::iptc_fields_from_jpeg(bytes));
  ardeno::metadata::IptcFields f = ardeno::metadata::IptcFields::object();
  ardeno::metadata::parse_iim_resources(bytes, f);
  check(f);
  return 0;
}
