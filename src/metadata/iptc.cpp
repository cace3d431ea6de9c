// IPTC-IIM in JPEG files: datasets of record 2 inside the IPTC-NAA image resource (0x0404) of a
// Photoshop APP13 segment. Our own reader and writer; no metadata library is involved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "common/files.hpp"
#include "common/text.hpp"
#include "metadata/file_bytes_int.hpp"
#include "metadata/metadata.hpp"

namespace ardeno::metadata {

using detail::be16;
using detail::be32;

namespace {

constexpr std::array<IptcKey, 20> kKeys = {{
    {"title", 5},          {"fixture_id", 22},  {"keywords", 25},      {"instructions", 40},
    {"date_created", 55},  {"time_created", 60}, {"byline", 80},        {"byline_title", 85},
    {"city", 90},          {"sub_location", 92}, {"province", 95},      {"country_code", 100},
    {"country", 101},      {"trans_ref", 103},  {"headline", 105},     {"credit", 110},
    {"source", 115},       {"copyright", 116},  {"caption", 120},      {"caption_writer", 122},
}};

constexpr std::string_view kSignature("Photoshop 3.0\0", 14);
constexpr std::size_t kMaxDataset = 32767;

std::optional<std::string_view> key_of_dataset(unsigned dataset) {
  for (const auto& k : kKeys)
    if (k.dataset == dataset) return k.key;
  return std::nullopt;
}

// The longest prefix of at most 32767 bytes that ends between two UTF-8 characters.
std::string_view cut_text(std::string_view s) {
  if (s.size() <= kMaxDataset) return s;
  std::size_t n = kMaxDataset;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void put_u32(std::string& out, std::size_t v) {
  put_u16(out, (v >> 16) & 0xFFFF);
  put_u16(out, v & 0xFFFF);
}

bool is_photoshop_app13(unsigned char marker, std::string_view payload) {
  // payload is the segment after its length bytes, so a length of at least 16 means 14 or more here
  return marker == 0xED && payload.size() >= kSignature.size() && payload.substr(0, kSignature.size()) == kSignature;
}

// The APP2 segment of a multi-picture file (stereo pairs, gain maps): an index of the pictures that
// follow the first one, with offsets counted from the TIFF header just after its signature.
constexpr std::string_view kMpfSignature("MPF\0", 4);

bool is_mpf_app2(unsigned char marker, std::string_view payload) {
  return marker == 0xE2 && payload.substr(0, kMpfSignature.size()) == kMpfSignature;
}

// Reads and writes the index's numbers in its own byte order.
struct TiffNumbers {
  std::string& s;
  bool little;
  std::uint32_t get(std::size_t at, int n) const {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
      v |= std::uint32_t{b} << (8 * (little ? i : n - 1 - i));
    }
    return v;
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (little ? i : 3 - i)));
  }
};

// Keeps the multi-picture index true after the first picture's header changed size: the pictures
// after it moved by `shift` relative to the index (zero when only segments before the index
// changed), and the first picture grew by `grow`. An index that cannot be read is left as it is.
void fix_mpf_index(std::string& out, std::size_t tiff, std::size_t end, std::int64_t shift, std::int64_t grow) {
  if (end < tiff || end - tiff < 8) return;
  const std::string_view head(out.data() + tiff, 4);
  if (head != std::string_view("II*\0", 4) && head != std::string_view("MM\0*", 4)) return;
  TiffNumbers n{out, head[0] == 'I'};
  const std::size_t size = end - tiff;
  const std::size_t ifd = n.get(tiff + 4, 4);
  if (ifd > size || size - ifd < 2) return;
  const std::size_t count = n.get(tiff + ifd, 2);
  if ((size - ifd - 2) / 12 < count) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = tiff + ifd + 2 + i * 12;
    if (n.get(e, 2) != 0xB002) continue;  // the picture entries
    const std::size_t bytes = n.get(e + 4, 4);
    const std::size_t at = n.get(e + 8, 4);
    if (bytes % 16 != 0 || at > size || size - at < bytes) return;
    for (std::size_t k = 0; k < bytes; k += 16) {
      const std::size_t entry = tiff + at + k;
      const std::int64_t offset = n.get(entry + 8, 4);
      const std::int64_t field = offset == 0 ? std::int64_t{n.get(entry + 4, 4)} + grow : offset + shift;
      if (field < 0 || field > std::int64_t{UINT32_MAX}) continue;
      n.put32(offset == 0 ? entry + 4 : entry + 8, static_cast<std::uint32_t>(field));
    }
    return;
  }
}

}  // namespace

std::span<const IptcKey> iptc_keys() { return kKeys; }

void push_iim_dataset(std::string& iim, std::uint8_t record, std::uint8_t dataset, std::string_view data) {
  const std::size_t d = std::min(data.size(), kMaxDataset);
  iim += '\x1C';
  iim += static_cast<char>(record);
  iim += static_cast<char>(dataset);
  put_u16(iim, d);
  iim.append(data.substr(0, d));
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

namespace {

// Whether a value writes at least one dataset.
bool writes_something(const IptcFields& v) {
  if (v.is_string() || v.is_number()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (e.is_string()) return true;
  return false;
}

void push_value(std::string& iim, std::uint8_t dataset, const IptcFields& v) {
  if (v.is_string()) {
    push_iim_dataset(iim, 2, dataset, cut_text(v.get_ref<const std::string&>()));
  } else if (v.is_number()) {
    push_iim_dataset(iim, 2, dataset, v.dump());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) push_iim_dataset(iim, 2, dataset, cut_text(e.get_ref<const std::string&>()));
  }
}

}  // namespace

Result<std::string> build_iptc_segment(const IptcFields& fields) {
  std::string iim;
  push_iim_dataset(iim, 1, 90, "\x1B%G");  // ESC % G: the text is UTF-8
  if (fields.is_object()) {
    for (const auto& [key, dataset] : kKeys) {
      auto it = fields.find(std::string(key));
      // Templates and the other writer call Province/State "state": when "province" gives no
      // text, "state" fills the same dataset, so either spelling reaches the file.
      if (key == "province" && (it == fields.end() || !writes_something(*it))) {
        if (auto state = fields.find("state"); state != fields.end()) it = state;
      }
      if (it != fields.end()) push_value(iim, dataset, *it);
    }
  }
  const std::size_t n = iim.size();
  const std::size_t block = 12 + n + (n & 1);
  // A block cut to fit would not read back (a reader drops a resource that runs past its
  // segment), and one split over two segments neither: refuse it before anything is written.
  if (block > kMaxIptcResourceBlock) {
    return fail(format_text("IPTC block too large: {} bytes, one JPEG segment holds at most {}",
                            {std::to_string(block), std::to_string(kMaxIptcResourceBlock)}));
  }
  std::string seg;
  seg.reserve(18 + block);
  seg += "\xFF\xED";
  put_u16(seg, 16 + block);
  seg.append(kSignature);
  seg += "8BIM";
  seg += '\x04';
  seg += '\x04';
  seg += '\0';  // empty Pascal name
  seg += '\0';  // pad to even
  put_u32(seg, n);
  seg += iim;
  if (n & 1) seg += '\0';
  return seg;
}

Result<std::string> jpeg_with_iptc(std::string_view f, const IptcFields& fields, std::string_view where) {
  if (!detail::is_jpeg(f)) return fail(format_text("not a JPEG: {}", {where}));
  auto seg = build_iptc_segment(fields);
  if (!seg) return fail(seg.error());

  std::string out;
  out.reserve(f.size() + seg->size() + 32);
  out.append(f.substr(0, 2));
  bool placed = false;
  auto place = [&] {
    if (!placed) out += *seg;
    placed = true;
  };
  // Where the multi-picture index's TIFF header starts, in the old bytes and in the new.
  std::optional<std::size_t> mpf_old, mpf_new, mpf_end;
  std::size_t pos = 2;
  for (;;) {
    if (f.size() - pos < 4) {
      out.append(f.substr(pos));
      break;
    }
    if (static_cast<unsigned char>(f[pos]) != 0xFF) {
      out.append(f.substr(pos));
      break;
    }
    const auto m = static_cast<unsigned char>(f[pos + 1]);
    if (detail::standalone_marker(m)) {
      out.append(f.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (m == 0xDA) {
      place();
      out.append(f.substr(pos));
      break;
    }
    const std::size_t len = be16(f, pos + 2);
    if (len < 2 || pos + 2 + len > f.size()) {
      out.append(f.substr(pos));
      break;
    }
    if (len >= 16 && is_photoshop_app13(m, f.substr(pos + 4, len - 2))) {
      pos += 2 + len;  // dropped with every resource it carried
      continue;
    }
    if (m < 0xE0 || m > 0xEF) place();
    if (!mpf_old && is_mpf_app2(m, f.substr(pos + 4, len - 2))) {
      // Before the index, the new segment moves the index and the pictures it points at alike.
      place();
      mpf_old = pos + 4 + kMpfSignature.size();
      mpf_new = out.size() + 4 + kMpfSignature.size();
      mpf_end = out.size() + 2 + len;
    }
    out.append(f.substr(pos, 2 + len));
    pos += 2 + len;
  }
  if (!placed) out.insert(2, *seg);
  if (mpf_old) {
    // The bytes after `f` (the pictures, when f is only the first one's header) follow unchanged.
    const auto grow = static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(f.size());
    const std::int64_t shift = static_cast<std::int64_t>(*mpf_old) + grow - static_cast<std::int64_t>(*mpf_new);
    if (shift != 0 || grow != 0) fix_mpf_index(out, *mpf_new, *mpf_end, shift, grow);
  }
  return out;
}

void parse_iim_resources(std::string_view p, IptcFields& fields) {
  if (!fields.is_object()) fields = IptcFields::object();
  std::size_t pos = 0;
  while (p.size() - pos >= 12 && p.substr(pos, 4) == "8BIM") {
    const std::size_t name_len = static_cast<unsigned char>(p[pos + 6]);
    const std::size_t size_at = pos + 8 + (name_len & ~std::size_t{1});
    if (size_at > p.size() || p.size() - size_at < 4) return;
    const std::size_t size = be32(p, size_at);
    const std::size_t data = size_at + 4;
    if (size > p.size() - data) return;
    if (be16(p, pos + 4) == 0x0404) {
      std::string_view iim = p.substr(data, size);
      std::size_t at = 0;
      while (iim.size() - at > 4 && iim[at] == '\x1C') {
        const std::size_t d = be16(iim, at + 3);
        if (5 + d > iim.size() - at) break;
        const auto record = static_cast<unsigned char>(iim[at + 1]);
        const auto dataset = static_cast<unsigned char>(iim[at + 2]);
        const std::string_view bytes = iim.substr(at + 5, d);
        at += 5 + d;
        if (record != 2) continue;
        const auto key = key_of_dataset(dataset);
        if (!key) continue;
        // The coded-character-set dataset is not trusted: valid UTF-8 is taken as such, anything
        // else is read as Latin-1, which is what older writers used.
        std::string text = is_valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
        if (*key == "keywords") {
          auto& kw = fields["keywords"];
          if (kw.is_null()) kw = IptcFields::array();
          if (kw.is_array()) kw.push_back(std::move(text));
        } else if (!fields.contains(std::string(*key))) {
          fields[std::string(*key)] = std::move(text);
        }
      }
    }
    const std::size_t next = data + size + (size & 1);
    if (next > p.size()) return;
    pos = next;
  }
}

IptcFields iptc_fields_from_jpeg(std::string_view f) {
  IptcFields fields = IptcFields::object();
  if (!detail::is_jpeg(f)) return fields;
  detail::walk_jpeg_segments(f, [&](unsigned char m, std::string_view payload) {
    if (payload.size() >= 14 && is_photoshop_app13(m, payload)) parse_iim_resources(payload.substr(14), fields);
    return true;
  });
  return fields;
}

IptcFields read_iptc(const std::filesystem::path& p) {
  auto bytes = detail::read_metadata_bytes(p);
  if (!bytes) return IptcFields::object();
  return iptc_fields_from_jpeg(*bytes);
}

namespace {

// IMG_0001.JPG -> IMG_0001.JPG.<pid>-<n>.tvtmp beside it; a name without a usable extension gets
// "jpg" as its extension part. The pid and counter keep two writers of one file apart.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = target.filename().native();
  const std::string stem = target.stem().native();
  const std::string ext = target.extension().native();
  if (ext.size() <= 1 || !is_valid_utf8(ext)) name = stem + ".jpg";
  name.append(".").append(std::to_string(::getpid())).append("-");
  name.append(std::to_string(counter.fetch_add(1))).append(".tvtmp");
  return target.parent_path() / name;
}

}  // namespace

std::optional<pid_t> write_back_temp_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tvtmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // the photo's name comes first
  return temp_writer_pid(name.substr(dot + 1));
}

Status write_iptc(const std::filesystem::path& p, const IptcFields& fields) {
  const std::string shown = path_text(p);
  // Write beside the real file, so a symlink stays a symlink and the rename stays on one file system.
  std::filesystem::path target = p;
  std::error_code ec;
  if (std::filesystem::is_symlink(p, ec)) {
    auto real = std::filesystem::canonical(p, ec);
    if (!ec) target = real;
  }
  auto bytes = read_file(target);
  if (!bytes) return fail(format_text("read {}: {}", {shown, bytes.error()}));
  auto out = jpeg_with_iptc(*bytes, fields, shown);
  if (!out) return fail(out.error());

  ReplaceOptions opts;
  opts.keep_mode = true;
  opts.temp_path = temp_path_for(target);
  const std::string tmp_shown = path_text(opts.temp_path);
  auto w = FileReplacer::begin(target, opts);
  if (!w) return fail(format_text("write tmp {}: {}", {tmp_shown, w.error()}));
  // Flushed before the rename so a crash never leaves a renamed but empty photo.
  if (auto r = w->write(*out); !r) return fail(format_text("write tmp {}: {}", {tmp_shown, r.error()}));
  if (auto r = w->finish(); !r) return fail(format_text("write tmp {}: {}", {tmp_shown, r.error()}));
  if (auto r = w->commit(); !r) return fail(format_text("rename tmp {}: {}", {shown, r.error()}));
  return {};
}

}  // namespace ardeno::metadata
