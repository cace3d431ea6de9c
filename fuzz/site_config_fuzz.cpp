// The stored site configuration's reader over any bytes: whatever it accepts, the writer's text of it
// reads back to the same text through both readers.
#include <cstdlib>

#include "site/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cfg = ardeno::site::site_config_from_json(bytes);
  if (!cfg) return 0;
  const std::string written = ardeno::site::site_config_to_json(*cfg);
  auto again = ardeno::site::site_config_from_json(written);
  if (!again || ardeno::site::site_config_to_json(*again) != written) std::abort();
  auto value = ardeno::site::site_config_from_value(nlohmann::json::parse(written));
  if (!value || ardeno::site::site_config_to_json(*value) != written) std::abort();
  return 0;
}
