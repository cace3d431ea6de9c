// The JPEG data URL of thumbnails and previews.
#include "common/base64.hpp"
#include "media/media_int.hpp"

namespace ardeno::media::detail {

std::string jpeg_data_url(std::string_view jpeg) {
  std::string out;
  out.reserve(kJpegDataUrlPrefix.size() + (jpeg.size() + 2) / 3 * 4);
  out.append(kJpegDataUrlPrefix);
  base64_append(out, jpeg);
  return out;
}

}  // namespace ardeno::media::detail
