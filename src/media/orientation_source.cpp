// Where the thumbnails get a photo's orientation from: the EXIF reader of the metadata area reads
// the orientation tag of the file's first bytes. Until that reader is linked in, every photo
// counts as upright (orientation 1), which is also the answer for files without the tag.
#include "media/internal.hpp"

namespace ardeno::media::detail {

int orientation_of(std::span<const unsigned char> head) {
  (void)head;
  return 1;
}

}  // namespace ardeno::media::detail
