// Test helpers: a small writer of TIFF-structured EXIF blocks and of the containers that carry
// them, so each reader path can be fed exactly the bytes a case needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ardeno::testing {

// TIFF type codes. payload() writes a kByte value as one byte, kShort and kSShort as two, and
// kLong and both halves of a kRational as four.
enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSShort = 8 };

struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  // Written to the file as it stands and never checked against values, so a test can claim more or
  // fewer values than the payload really has.
  std::uint32_t count;
  std::vector<std::uint32_t> values;  // per value; RATIONAL takes two per value, ASCII none
  std::string ascii;                  // the bytes of an ASCII field, NUL included when wanted
  // Any value from 0 up replaces the value field, and the payload is then left out of the file
  // altogether.
  std::int64_t force_offset = -1;     // place the value pointer here instead (for damaged files)
};

inline TiffEntry u16(std::uint16_t tag, std::uint32_t v) { return {tag, kShort, 1, {v}, {}}; }
inline TiffEntry u32(std::uint16_t tag, std::uint32_t v) { return {tag, kLong, 1, {v}, {}}; }
// The count includes the closing NUL: "N" becomes two bytes with count 2, short enough to sit
// inside the entry.
inline TiffEntry text(std::uint16_t tag, const std::string& s) {
  return {tag, kAscii, static_cast<std::uint32_t>(s.size() + 1), {}, s + std::string(1, '\0')};
}
// The count is the number of fractions, while values holds numerator and denominator separately:
// three fractions give count 3, six values and 24 bytes.
inline TiffEntry rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> r) {
  TiffEntry e{tag, kRational, static_cast<std::uint32_t>(r.size()), {}, {}};
  for (auto [n, d] : r) {
    e.values.push_back(n);
    e.values.push_back(d);
  }
  return e;
}

// Lays a block out as an 8-byte header, the tables IFD0, EXIF, GPS and IFD1, then the values too
// long for their entries. Entries keep the order the test gave them and are not sorted by tag.
// With nothing set, the result is the bare header, whose IFD0 offset 8 is also the end of the
// block.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool little_endian = true) : le_(little_endian) {}
  std::vector<TiffEntry> ifd0, exif, gps, ifd1;
  // When set, the EXIF or GPS pointer is written with this value instead of the real offset.
  std::int64_t exif_pointer = -1, gps_pointer = -1;

  std::string build() const {
    std::vector<TiffEntry> i0 = ifd0;
    // The pointer entries go in with value 0 first, because the table offsets below depend on how
    // many entries IFD0 finally has.
    if (!exif.empty() || exif_pointer >= 0) i0.push_back(u32(0x8769, 0));
    if (!gps.empty() || gps_pointer >= 0) i0.push_back(u32(0x8825, 0));
    // An empty table takes no room. With only an EXIF table, IFD0 has one entry and takes 2 + 12 +
    // 4 = 18 bytes, so the EXIF table starts at 8 + 18 = 26.
    const std::size_t t0 = 8, te = t0 + table_size(i0), tg = te + table_size(exif), t1 = tg + table_size(gps);
    // File offset of the next long value. write_table() advances it as it appends to tail, so it
    // stays right only while the four tables are written in the order their offsets were computed.
    std::size_t data = t1 + table_size(ifd1);
    for (auto& e : i0) {
      if (e.tag == 0x8769) e.values = {static_cast<std::uint32_t>(exif_pointer >= 0 ? exif_pointer : te)};
      if (e.tag == 0x8825) e.values = {static_cast<std::uint32_t>(gps_pointer >= 0 ? gps_pointer : tg)};
    }
    std::string out = le_ ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    put32(out, t0);
    std::string tail;
    write_table(out, tail, i0, data, ifd1.empty() ? 0 : t1);
    write_table(out, tail, exif, data, 0);
    write_table(out, tail, gps, data, 0);
    write_table(out, tail, ifd1, data, 0);
    return out + tail;
  }

 private:
  // Must agree with what write_table() emits: a two-byte entry count, 12 bytes an entry and the
  // four-byte link to the next table, or nothing for an empty table.
  static std::size_t table_size(const std::vector<TiffEntry>& t) { return t.empty() ? 0 : 2 + 12 * t.size() + 4; }

  void put16(std::string& o, std::uint32_t v) const {
    if (le_) { o += char(v & 255); o += char((v >> 8) & 255); }
    else { o += char((v >> 8) & 255); o += char(v & 255); }
  }
  void put32(std::string& o, std::uint32_t v) const {
    if (le_) { put16(o, v & 0xFFFF); put16(o, v >> 16); }
    else { put16(o, v >> 16); put16(o, v & 0xFFFF); }
  }
  std::string payload(const TiffEntry& e) const {
    std::string p;
    if (e.type == kAscii) return e.ascii;
    for (auto v : e.values) {
      if (e.type == kByte) p += char(v);
      else if (e.type == kShort || e.type == kSShort) put16(p, v);
      else put32(p, v);
    }
    return p;
  }
  void write_table(std::string& out, std::string& tail, const std::vector<TiffEntry>& t, std::size_t& data,
                   std::size_t next) const {
    if (t.empty()) return;
    put16(out, static_cast<std::uint32_t>(t.size()));
    for (const auto& e : t) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      std::string p = payload(e);
      if (e.force_offset >= 0) {
        put32(out, static_cast<std::uint32_t>(e.force_offset));
      } else if (p.size() <= 4) {
        // Short values are padded on the right, so a SHORT fills the first two bytes of the field
        // in either byte order.
        p.resize(4, '\0');
        out += p;
      } else {
        put32(out, static_cast<std::uint32_t>(data));
        tail += p;
        data += p.size();
      }
    }
    put32(out, static_cast<std::uint32_t>(next));
  }
  bool le_;
};

inline std::string be16s(std::uint32_t v) { return {char((v >> 8) & 255), char(v & 255)}; }
inline std::string be32s(std::uint32_t v) { return be16s(v >> 16) + be16s(v & 0xFFFF); }
inline std::string le32s(std::uint32_t v) { return {char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)}; }

// A JPEG segment: marker, length, payload.
inline std::string segment(unsigned char marker, const std::string& payload) {
  // The length counts its own two bytes but not the marker, so a payload may have at most 65533
  // bytes before the 16-bit field wraps.
  return std::string{char(0xFF), char(marker)} + be16s(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}
inline const std::string kSoi{"\xFF\xD8", 2};
inline const std::string kDqt = segment(0xDB, std::string(65, '\x01'));
inline const std::string kScan = segment(0xDA, std::string(10, '\0')) + std::string("\x12\x34\x56\xFF\xD9", 5);

inline std::string jpeg_with_exif(const std::string& tiff) {
  return kSoi + segment(0xE1, std::string("Exif\0\0", 6) + tiff) + kDqt + kScan;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  // The length covers the data alone. The CRC is four zero bytes and is not computed, so these
  // images suit only a reader that does not verify it.
  return be32s(static_cast<std::uint32_t>(data.size())) + type + data + std::string(4, '\0');
}
inline std::string png_with_exif(const std::string& tiff) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("eXIf", tiff) +
         png_chunk("IDAT", "x") + png_chunk("IEND", "");
}

inline std::string riff_chunk(const std::string& type, const std::string& data) {
  std::string c = type + le32s(static_cast<std::uint32_t>(data.size())) + data;
  // RIFF chunks are padded to an even length, and the pad byte is not counted in the size written
  // before it.
  if (data.size() & 1) c += '\0';
  return c;
}
inline std::string webp_with_exif(const std::string& exif_chunk_data) {
  std::string body = "WEBP" + riff_chunk("VP8X", std::string(10, '\0')) + riff_chunk("EXIF", exif_chunk_data);
  return "RIFF" + le32s(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string box(const std::string& type, const std::string& body) {
  return be32s(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
}

// A HEIF file whose item 1 is the Exif item: in mdat (construction method 0) or in idat (1).
inline std::string heif_with_exif(const std::string& tiff, bool in_idat = false) {
  const std::string item = be32s(0) + tiff;  // no bytes between the offset field and the TIFF header
  const std::string ftyp = box("ftyp", "heic" + be32s(0) + "mif1heic");
  const std::string hdlr = box("hdlr", be32s(0) + be32s(0) + "pict" + std::string(12, '\0') + std::string(1, '\0'));
  const std::string infe = box("infe", std::string{2, 0, 0, 0} + be16s(1) + be16s(0) + "Exif" + std::string(1, '\0'));
  const std::string iinf = box("iinf", be32s(0) + be16s(1) + infe);
  auto iloc_for = [&](std::uint32_t offset) {
    if (in_idat) {  // version 1: construction method 1, offsets into idat
      // The 0x44 byte makes extent offsets and lengths four bytes wide each; the zero byte after
      // it means no base offset and no extent index.
      return box("iloc", std::string{1, 0, 0, 0} + std::string{0x44, 0x00} + be16s(1) + be16s(1) + be16s(1) +
                             be16s(0) + be16s(1) + be32s(0) + be32s(static_cast<std::uint32_t>(item.size())));
    }
    return box("iloc", std::string{0, 0, 0, 0} + std::string{0x44, 0x00} + be16s(1) + be16s(1) + be16s(0) +
                           be16s(1) + be32s(offset) + be32s(static_cast<std::uint32_t>(item.size())));
  };
  auto meta_for = [&](std::uint32_t offset) {
    std::string body = be32s(0) + hdlr + iinf + iloc_for(offset);
    if (in_idat) body += box("idat", item);
    return box("meta", body);
  };
  // The item's offset counts from the start of the file and so depends on the size of meta, which
  // contains that offset. The field is always four bytes wide, so a trial meta with offset 0 has
  // the final size; the 8 is the mdat box header.
  const std::size_t mdat_data = ftyp.size() + meta_for(0).size() + 8;
  std::string out = ftyp + meta_for(static_cast<std::uint32_t>(mdat_data));
  out += box("mdat", in_idat ? std::string("xx") : item);
  return out;
}

}  // namespace ardeno::testing
