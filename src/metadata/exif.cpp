// EXIF: finding the TIFF-structured block in each container, and a bounds-checked reader of the
// primary image's IFDs (IFD0 and the EXIF and GPS IFDs hanging from it; IFD1 is never followed, and
// no pointer is followed twice, so no IFD chain or cycle can make the reader loop).
#include <cmath>
#include <vector>

#include "common/text.hpp"
#include "metadata/file_bytes_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::metadata {

using detail::be16;
using detail::be32;

namespace {

// EXIF tag numbers. The orientation and the two pointers to sub-IFDs are looked up in IFD0, the
// pixel sizes and the date in the EXIF IFD. The GPS tags are written as plain 1 to 4 where they
// are used.
constexpr std::uint16_t kTagOrientation = 0x0112;
constexpr std::uint16_t kTagExifIfd = 0x8769;
constexpr std::uint16_t kTagGpsIfd = 0x8825;
constexpr std::uint16_t kTagPixelX = 0xA002;
constexpr std::uint16_t kTagPixelY = 0xA003;
constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;

// Field type codes as TIFF numbers them. A field keeps its raw 16-bit code, so a file may carry a
// number that is not listed here.
enum Type : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
  kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13,
};

// Bytes per value. 0 marks an unknown type, which ifd() takes as a sign to leave the field out of
// bounds.
std::uint64_t type_size(std::uint16_t t) {
  switch (t) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
  }
}

// One 12-byte IFD entry, decoded. The values stay in the block and are read through Tiff, whose
// typed getters refuse a field that is not in_bounds.
struct Field {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::size_t data = 0;  // offset of the values in the TIFF block; valid only when in_bounds
  bool in_bounds = false;
};

// A view of a TIFF block plus its byte order. It owns nothing, so the bytes given to open() must
// outlive it. Offsets count from the start of the block.
class Tiff {
 public:
  static std::optional<Tiff> open(std::string_view d) {
    // Eight bytes cover the byte-order mark and the offset of IFD0 at 4, so callers may do u32(4)
    // on any opened block without a further check.
    if (d.size() < 8) return std::nullopt;
    Tiff t(d);
    // The length is spelled out because the mark holds a NUL, at which a plain literal would be
    // cut short.
    if (d.substr(0, 4) == std::string_view("II*\0", 4)) t.le_ = true;
    else if (d.substr(0, 4) == std::string_view("MM\0*", 4)) t.le_ = false;
    else return std::nullopt;
    return t;
  }

  // No bounds check here or in u32: the caller must have shown with fits() or in_bounds that the
  // bytes exist.
  std::uint16_t u16(std::size_t at) const {
    const auto* b = reinterpret_cast<const unsigned char*>(d_.data() + at);
    return le_ ? static_cast<std::uint16_t>(b[0] | (b[1] << 8)) : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  }
  std::uint32_t u32(std::size_t at) const {
    // Built from two u16 reads, so the halves swap with the byte order too: 00 00 00 08 in an "MM"
    // block and 08 00 00 00 in an "II" block both give 8.
    return le_ ? (std::uint32_t{u16(at)} | (std::uint32_t{u16(at + 2)} << 16))
               : ((std::uint32_t{u16(at)} << 16) | u16(at + 2));
  }
  // Subtracts instead of adding at + n, which could wrap for large values. The first test keeps
  // the subtraction from going below zero.
  bool fits(std::uint64_t at, std::uint64_t n) const { return at <= d_.size() && n <= d_.size() - at; }

  // The entries of the IFD at offset; entries past the end of the block are dropped.
  std::optional<std::vector<Field>> ifd(std::uint64_t offset) const {
    if (!fits(offset, 2)) return std::nullopt;
    const std::uint32_t n = u16(offset);
    std::vector<Field> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      // Entries follow the two-byte count, 12 bytes each: an IFD at 8 has them at 10, 22, 34 and
      // so on.
      const std::uint64_t e = offset + 2 + std::uint64_t{i} * 12;
      if (!fits(e, 12)) break;
      Field f;
      f.tag = u16(e);
      f.type = u16(e + 2);
      f.count = u32(e + 4);
      // Computed in 64 bits: eight bytes times the largest 32-bit count still fits, so a huge
      // count fails the bounds check instead of wrapping to a small size.
      const std::uint64_t bytes = type_size(f.type) * f.count;
      if (type_size(f.type) != 0) {
        // Values of four bytes or less sit in the entry itself, larger ones at the offset stored
        // there. One SHORT takes 2 bytes and is read at e + 8; three RATIONALs take 24 and are
        // read where the offset points.
        const std::uint64_t at = bytes <= 4 ? e + 8 : u32(e + 8);
        f.in_bounds = fits(at, bytes);
        f.data = f.in_bounds ? static_cast<std::size_t>(at) : 0;
      }
      out.push_back(f);
    }
    return out;
  }

  // First value of an unsigned integer field (BYTE, SHORT, LONG).
  std::optional<std::uint32_t> first_uint(const Field& f) const {
    // The count test matters: a field with no values needs zero bytes and so passes the bounds
    // check, yet has nothing to read.
    if (!f.in_bounds || f.count == 0) return std::nullopt;
    switch (f.type) {
      case kByte: return static_cast<unsigned char>(d_[f.data]);
      case kShort: return u16(f.data);
      case kLong: return u32(f.data);
      default: return std::nullopt;
    }
  }
  std::optional<std::uint32_t> pointer(const Field& f) const {
    // Takes LONG and IFD types only, so a SHORT under a pointer tag is not followed. The offset it
    // returns is unchecked; ifd() tests it.
    if (!f.in_bounds || f.count == 0 || (f.type != kLong && f.type != kIfd)) return std::nullopt;
    return u32(f.data);
  }
  // The first NUL-terminated string of an ASCII field.
  std::optional<std::string_view> ascii(const Field& f) const {
    if (!f.in_bounds || f.type != kAscii) return std::nullopt;
    std::string_view s = d_.substr(f.data, f.count);
    // Without a NUL, find gives npos and the whole field is returned. The view points into the
    // block.
    return s.substr(0, s.find('\0'));
  }
  std::optional<double> rational(const Field& f, std::uint32_t i) const {
    if (!f.in_bounds || f.type != kRational || i >= f.count) return std::nullopt;
    // A zero denominator is not caught here: the floating-point division yields infinity or NaN,
    // and gps_magnitude rejects both.
    return static_cast<double>(u32(f.data + 8 * i)) / static_cast<double>(u32(f.data + 8 * i + 4));
  }

 private:
  explicit Tiff(std::string_view d) : d_(d) {}
  std::string_view d_;
  bool le_ = true;
};

// The first entry wins when a tag is repeated. The pointer leads into the vector and is good only
// while that vector is alive and unchanged.
const Field* find(const std::vector<Field>& ifd, std::uint16_t tag) {
  for (const auto& f : ifd)
    if (f.tag == tag) return &f;
  return nullptr;
}

// ---- containers ----

std::optional<std::string_view> tiff_in_jpeg(std::string_view f) {
  std::optional<std::string_view> found;
  detail::walk_jpeg_segments(f, [&](unsigned char m, std::string_view payload) {
    // The marker alone is not enough, since APP1 segments also carry other data such as XMP.
    // Returning false ends the walk, so the first Exif segment is the one used.
    if (m == 0xE1 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      found = payload.substr(6);
      return false;
    }
    return true;
  });
  return found;
}

std::optional<std::string_view> tiff_in_png(std::string_view f) {
  // Starts after the 8-byte signature. Each chunk is length, type, data and checksum, 12 bytes
  // plus the data: a 13-byte IHDR moves pos from 8 to 33. The checksum is skipped without being
  // compared.
  std::size_t pos = 8;
  while (pos + 12 <= f.size()) {
    const std::uint64_t len = be32(f, pos);
    const std::string_view type = f.substr(pos + 4, 4);
    if (len > f.size() - pos - 12) return std::nullopt;
    if (type == "eXIf") return f.substr(pos + 8, len);
    if (type == "IEND") return std::nullopt;
    pos += 12 + len;
  }
  return std::nullopt;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  // The top byte is widened to unsigned before the shift, as shifting it into the sign bit of an
  // int would go wrong for values from 0x80 up.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

std::optional<std::string_view> tiff_in_webp(std::string_view f) {
  // Skips "RIFF", the file size and "WEBP".
  std::size_t pos = 12;
  while (pos + 8 <= f.size()) {
    const std::uint64_t len = le32(f, pos + 4);
    if (len > f.size() - pos - 8) return std::nullopt;
    if (f.substr(pos, 4) == "EXIF") {
      std::string_view d = f.substr(pos + 8, len);
      // Some writers keep the JPEG APP1 identifier in front of the TIFF header.
      if (d.substr(0, 6) == std::string_view("Exif\0\0", 6)) d.remove_prefix(6);
      return d;
    }
    // Chunks are padded to an even length, which the stored size leaves out: a 5-byte chunk
    // advances by 8 + 5 + 1 = 14.
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

// ISOBMFF boxes: a view of one box's body and its type.
struct Box {
  // Both views point into the file's bytes, which must outlive the box.
  std::string_view type;
  std::string_view body;
  std::size_t body_offset = 0;  // from the start of the file
};

// The boxes inside [begin, end) of f; stops at the first one that does not fit.
std::vector<Box> boxes(std::string_view f, std::size_t begin, std::size_t end) {
  std::vector<Box> out;
  std::size_t pos = begin;
  while (pos + 8 <= end) {
    std::uint64_t size = be32(f, pos);
    std::size_t header = 8;
    // A size of 1 means the real size follows as 64 bits, making the header 16 bytes; 0 means the
    // box runs to the end of its container.
    if (size == 1) {
      if (pos + 16 > end) break;
      size = (std::uint64_t{be32(f, pos + 8)} << 32) | be32(f, pos + 12);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    // The size includes the header, so a smaller one is malformed. Stopping there also guarantees
    // that pos moves forward on each pass.
    if (size < header || size > end - pos) break;
    out.push_back({f.substr(pos + 4, 4), f.substr(pos + header, size - header), pos + header});
    pos += size;
  }
  return out;
}

const Box* find_box(const std::vector<Box>& list, std::string_view type) {
  for (const auto& b : list)
    if (b.type == type) return &b;
  return nullptr;
}

// item_bytes checks its four widths with this up front, because items it skips are stepped over by
// arithmetic and do not pass through read_sized.
bool valid_size(unsigned n) { return n == 0 || n == 4 || n == 8; }

// Reads an unsigned number of n bytes (0, 4 or 8) big-endian; false when it does not fit.
bool read_sized(std::string_view s, std::size_t& pos, unsigned n, std::uint64_t& out) {
  if (n != 0 && n != 4 && n != 8) return false;
  // Needs pos <= s.size(), or the subtraction would wrap. A width of 0 passes and yields 0, which
  // is how absent iloc fields read.
  if (s.size() - pos < n) return false;
  out = 0;
  for (unsigned i = 0; i < n; ++i) out = (out << 8) | static_cast<unsigned char>(s[pos + i]);
  pos += n;
  return true;
}

// Finds the id of the first item of type "Exif". The stored entry count is used only for its
// width, 2 bytes in version 0 and 4 otherwise; the entries are found by walking the boxes to the
// end.
std::optional<std::uint32_t> exif_item_id(std::string_view iinf) {
  if (iinf.size() < 4) return std::nullopt;
  const std::size_t count_size = iinf[0] == 0 ? 2 : 4;
  if (iinf.size() < 4 + count_size) return std::nullopt;
  const std::size_t start = 4 + count_size;
  for (const Box& b : boxes(iinf, start, iinf.size())) {
    if (b.type != "infe" || b.body.size() < 4) continue;
    const auto version = static_cast<unsigned char>(b.body[0]);
    // Entries before version 2 have no four-character item type to compare.
    if (version < 2) continue;
    const std::size_t id_size = version == 2 ? 2 : 4;
    // Version and flags, id, two bytes of protection index, then the type. With a 2-byte id the
    // type is at 8 and the body needs 12 bytes; with a 4-byte id it is at 10 and needs 14.
    if (b.body.size() < 4 + id_size + 2 + 4) continue;
    const std::uint32_t id = id_size == 2 ? be16(b.body, 4) : be32(b.body, 4);
    if (b.body.substr(4 + id_size + 2, 4) == "Exif") return id;
  }
  return std::nullopt;
}

// The bytes of item `want` from the item location box; idat is the body of the meta's idat box.
std::optional<std::string> item_bytes(std::string_view f, std::string_view iloc, std::string_view idat,
                                      std::uint32_t want) {
  if (iloc.size() < 8) return std::nullopt;
  const auto version = static_cast<unsigned char>(iloc[0]);
  if (version > 2) return std::nullopt;
  // Two widths are packed into each byte: 0x44 here means 4-byte offsets and 4-byte lengths. The
  // index width exists only from version 1 on.
  const unsigned offset_size = static_cast<unsigned char>(iloc[4]) >> 4;
  const unsigned length_size = static_cast<unsigned char>(iloc[4]) & 15;
  const unsigned base_size = static_cast<unsigned char>(iloc[5]) >> 4;
  const unsigned index_size = version >= 1 ? static_cast<unsigned char>(iloc[5]) & 15 : 0;
  std::size_t pos = 6;
  if (!valid_size(offset_size) || !valid_size(length_size) || !valid_size(base_size) || !valid_size(index_size))
    return std::nullopt;
  std::uint64_t items = 0;
  if (version < 2) {
    items = be16(iloc, pos);
    pos += 2;
  } else if (!read_sized(iloc, pos, 4, items)) {
    return std::nullopt;
  }
  const unsigned id_size = version < 2 ? 2 : 4;
  for (std::uint64_t i = 0; i < items; ++i) {
    if (iloc.size() - pos < id_size) return std::nullopt;
    const std::uint32_t id = id_size == 2 ? be16(iloc, pos) : be32(iloc, pos);
    pos += id_size;
    // Version 0 stores no construction method, so it stays 0, meaning offsets into the file.
    unsigned method = 0;
    if (version >= 1) {
      if (iloc.size() - pos < 2) return std::nullopt;
      method = be16(iloc, pos) & 15;
      pos += 2;
    }
    if (iloc.size() - pos < 2) return std::nullopt;
    pos += 2;  // data reference index
    std::uint64_t base = 0;
    if (!read_sized(iloc, pos, base_size, base)) return std::nullopt;
    if (iloc.size() - pos < 2) return std::nullopt;
    const std::uint32_t extents = be16(iloc, pos);
    pos += 2;
    const std::uint64_t entry = std::uint64_t{index_size} + offset_size + length_size;
    if (id != want) {
      // An unwanted item's extents are skipped in one step, after checking that they fit, so that
      // pos never passes the end of iloc.
      if (entry * extents > iloc.size() - pos) return std::nullopt;
      pos += static_cast<std::size_t>(entry * extents);
      continue;
    }
    // Method 0 counts offsets from the start of the file, 1 from the idat body. Other methods are
    // refused, but only for the wanted item. Without an idat box the space is empty.
    std::string_view space = method == 0 ? f : method == 1 ? idat : std::string_view();
    if (method > 1) return std::nullopt;
    std::string out;
    for (std::uint32_t k = 0; k < extents; ++k) {
      std::uint64_t index = 0, off = 0, len = 0;
      if (!read_sized(iloc, pos, index_size, index) || !read_sized(iloc, pos, offset_size, off) ||
          !read_sized(iloc, pos, length_size, len))
        return std::nullopt;
      const std::uint64_t at = base + off;
      // The first test catches base + off wrapping around 64 bits.
      if (at < base || at > space.size()) return std::nullopt;
      if (len == 0) len = space.size() - at;  // 0: to the end
      if (len > space.size() - at) return std::nullopt;
      if (out.size() + len > f.size()) return std::nullopt;  // no item is larger than its file
      out.append(space.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len)));
    }
    return out;
  }
  return std::nullopt;
}

// The Exif item of a HEIF/ISOBMFF file: a 4-byte offset to the TIFF header, then the block. The
// block is copied out because an item may be split into several extents.
std::optional<std::string> tiff_in_isobmff(std::string_view f) {
  const auto top = boxes(f, 0, f.size());
  const Box* meta = find_box(top, "meta");
  if (!meta || meta->body.size() < 4) return std::nullopt;
  // meta starts with four bytes of version and flags before its child boxes. The bounds are file
  // positions, so the children's body_offset also counts from the start of the file.
  const auto inner = boxes(f, meta->body_offset + 4, meta->body_offset + meta->body.size());
  const Box* iinf = find_box(inner, "iinf");
  const Box* iloc = find_box(inner, "iloc");
  const Box* idat = find_box(inner, "idat");
  if (!iinf || !iloc) return std::nullopt;
  const auto id = exif_item_id(iinf->body);
  if (!id) return std::nullopt;
  auto item = item_bytes(f, iloc->body, idat ? idat->body : std::string_view(), *id);
  if (!item || item->size() < 4) return std::nullopt;
  // The stored offset counts from after its own four bytes: a value of 6 skips 10 bytes, which
  // drops an "Exif\0\0" prefix as well. The sum is 64-bit so that a huge offset cannot wrap.
  const std::uint64_t skip = std::uint64_t{be32(*item, 0)} + 4;
  if (skip > item->size()) return std::nullopt;
  item->erase(0, static_cast<std::size_t>(skip));
  // Covers files whose offset is 0 although the prefix is present.
  if (item->compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) item->erase(0, 6);
  return item;
}

// The TIFF block of a file in any known container; storage holds it when it had to be copied.
std::optional<std::string_view> find_tiff(std::string_view f, std::string& storage) {
  if (f.size() < 4) return std::nullopt;
  if (detail::is_jpeg(f)) return tiff_in_jpeg(f);
  // A bare TIFF file, as many RAW formats are, is its own block, since its offsets count from the
  // start of the file.
  if (f.substr(0, 4) == std::string_view("II*\0", 4) || f.substr(0, 4) == std::string_view("MM\0*", 4)) return f;
  if (f.size() >= 8 && f.substr(0, 8) == "\x89PNG\r\n\x1A\n") return tiff_in_png(f);
  if (f.size() >= 12 && f.substr(0, 4) == "RIFF" && f.substr(8, 4) == "WEBP") return tiff_in_webp(f);
  if (f.size() >= 8 && f.substr(4, 4) == "ftyp") {
    auto item = tiff_in_isobmff(f);
    if (!item) return std::nullopt;
    // The returned view then points into storage, so the caller must keep storage alive and
    // unchanged while it uses the block or a Tiff opened on it.
    storage = std::move(*item);
    return std::string_view(storage);
  }
  return std::nullopt;
}

// Only IFD0 is required. exif and gps stay empty when their pointer is missing or unusable, and
// find() on an empty list gives null, so callers need no separate case.
struct Primary {
  std::vector<Field> ifd0, exif, gps;
};

std::optional<Primary> primary_ifds(const Tiff& t) {
  Primary p;
  auto ifd0 = t.ifd(t.u32(4));
  if (!ifd0) return std::nullopt;
  p.ifd0 = std::move(*ifd0);
  if (const Field* f = find(p.ifd0, kTagExifIfd))
    if (auto off = t.pointer(*f))
      if (auto sub = t.ifd(*off)) p.exif = std::move(*sub);
  if (const Field* f = find(p.ifd0, kTagGpsIfd))
    if (auto off = t.pointer(*f))
      if (auto sub = t.ifd(*off)) p.gps = std::move(*sub);
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How the reader renders DateTimeOriginal: the standard layout with hyphens in the date, anything
// else as written. The "unknown" form of blanks and colons renders empty, so it stores no date.
std::optional<std::string> render_date_time(const Tiff& t, const Field& f) {
  auto s = t.ascii(f);
  if (!s) return std::nullopt;
  std::string text = utf8_lossy(*s);
  if (text.size() >= 19) {
    bool layout = true;
    for (std::size_t i = 0; i < 19 && layout; ++i) {
      const char c = text[i];
      // The separators of "2024:05:17 10:20:30" are at 4, 7, 13 and 16, with the blank at 10. Text
      // after the 19th character is not checked and is kept.
      if (i == 4 || i == 7 || i == 13 || i == 16) layout = c == ':';
      else if (i == 10) layout = c == ' ';
      else layout = is_digit(c);
    }
    if (layout) {
      text[4] = '-';
      text[7] = '-';
      return text;
    }
  }
  if (text.find_first_not_of(" :") == std::string::npos) return std::string();
  return text;
}

// Characters (code points) from, count of UTF-8 text.
std::string chars(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = 0, index = 0;
  std::string out;
  while (i < text.size() && index < from + count) {
    // The lead byte gives the length of the character. This relies on valid UTF-8, which
    // render_date_time gets from utf8_lossy; substr clips a sequence cut off at the end.
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (index >= from) out.append(text.substr(i, len));
    i += len;
    ++index;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<double> gps_magnitude(const Tiff& t, const Field* f) {
  // These tests cover what rational() checks for indices 0 to 2, so the dereferences below cannot
  // hit an empty optional.
  if (!f || f->type != kRational || f->count < 3 || !f->in_bounds) return std::nullopt;
  const double d = *t.rational(*f, 0), m = *t.rational(*f, 1), s = *t.rational(*f, 2);
  if (!std::isfinite(d) || !std::isfinite(m) || !std::isfinite(s)) return std::nullopt;
  // Degrees, minutes and seconds to decimal degrees: 48, 30, 36 gives 48 + 0.5 + 0.01 = 48.51. The
  // sign comes later, from the reference letter.
  return d + m / 60 + s / 3600;
}

std::optional<char> gps_ref(const Tiff& t, const Field* f) {
  if (!f) return std::nullopt;
  auto s = t.ascii(*f);
  if (!s || s->empty()) return std::nullopt;
  return s->front();
}

}  // namespace

// Each step that fails returns the fields still unset, so a file without EXIF and one with a
// broken block look alike to the caller.
ExifFields exif_fields_from_bytes(std::string_view file) {
  ExifFields out;
  std::string storage;
  const auto block = find_tiff(file, storage);
  if (!block) return out;
  const auto tiff = Tiff::open(*block);
  if (!tiff) return out;
  const auto ifds = primary_ifds(*tiff);
  if (!ifds) return out;

  if (const Field* f = find(ifds->exif, kTagPixelX)) out.width = tiff->first_uint(*f);
  if (const Field* f = find(ifds->exif, kTagPixelY)) out.height = tiff->first_uint(*f);
  if (const Field* f = find(ifds->exif, kTagDateTimeOriginal)) {
    // Counted in characters because chars() below cuts by character. The length test also drops
    // the empty text of an unknown date.
    if (auto text = render_date_time(*tiff, *f); text && char_count(*text) >= 19) {
      // Rebuilt from pieces, so other separators are normalised too: "2024-05-17T10:20:30" becomes
      // "2024-05-17 10:20:30", and anything after the seconds is cut off.
      out.taken_at = chars(*text, 0, 4) + "-" + chars(*text, 5, 2) + "-" + chars(*text, 8, 2) + " " + chars(*text, 11, 8);
    }
  }

  // GPS tags 2 and 4 are latitude and longitude, 1 and 3 their reference letters.
  auto lat = gps_magnitude(*tiff, find(ifds->gps, 2));
  auto lon = gps_magnitude(*tiff, find(ifds->gps, 4));
  // Exactly 0, 0 is treated as no position. Both coordinates are needed; one alone is dropped.
  if (lat && lon && !(*lat == 0 && *lon == 0)) {
    const auto lat_ref = gps_ref(*tiff, find(ifds->gps, 1));
    const auto lon_ref = gps_ref(*tiff, find(ifds->gps, 3));
    // A missing reference compares unequal to both letters, so the value stays positive, that is
    // north or east.
    if (lat_ref == 'S' || lat_ref == 's') *lat = -*lat;
    if (lon_ref == 'W' || lon_ref == 'w') *lon = -*lon;
    if (std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180) {
      out.lat = lat;
      out.lon = lon;
    }
  }
  return out;
}

ExifFields read_exif_fields(const std::filesystem::path& p) {
  auto bytes = detail::read_metadata_bytes(p);
  // A file that cannot be opened or read gives the same empty result as one without EXIF.
  if (!bytes) return {};
  return exif_fields_from_bytes(*bytes);
}

// Answers 1, the upright orientation, for whatever is missing, unreadable or outside 1 to 8.
// Callers therefore cannot tell a stored 1 from none; raw_thumbnail takes 1 from a preview as its
// cue to ask the RAW file. A truncated head works as long as IFD0's orientation entry lies within
// it.
int read_exif_orientation(std::string_view head) {
  std::string storage;
  const auto block = find_tiff(head, storage);
  if (!block) return 1;
  const auto tiff = Tiff::open(*block);
  if (!tiff) return 1;
  const auto ifd0 = tiff->ifd(tiff->u32(4));
  if (!ifd0) return 1;
  const Field* f = find(*ifd0, kTagOrientation);
  if (!f) return 1;
  const auto v = tiff->first_uint(*f);
  return v && *v >= 1 && *v <= 8 ? static_cast<int>(*v) : 1;
}

int read_exif_orientation(std::span<const std::uint8_t> head) {
  return read_exif_orientation(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

}  // namespace ardeno::metadata
