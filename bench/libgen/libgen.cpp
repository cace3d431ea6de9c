/*
 * Builds synthetic photo libraries whose pictures and metadata follow from a seed and an index.
 * Pixels come from a small random generator and go to libjpeg-turbo or libpng; for JPEGs,
 * hand-built EXIF, XMP and IPTC segments are then spliced in behind the start marker. The library
 * maker fixes the photo paths first, lets a pool of threads encode and write the photos, and only
 * after joining them adds PNGs, duplicates, damaged and junk files and video clips. Encoding and
 * write errors surface as exceptions, while a clip that ffmpeg can't make is just left out.
 */
#include "bench/libgen/libgen.hpp"

#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

// Handed to posix_spawnp so that a child process gets this process's environment.
extern char** environ;

namespace ardeno::libgen {

namespace fs = std::filesystem;

namespace {

// A xorshift generator: the same seed gives the same sequence on every run. A state of zero would
// stay zero for good, so the constructor's added constant keeps seed 0 usable.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // lies in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// Smooth gradients and blobs plus sensor-like noise: compresses like a real photo, not like a flat fill.
std::vector<unsigned char> pixels(int w, int h, std::uint64_t seed, int channels) {
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * channels);
  Rng r(seed);
  // The order of these draws is part of the output: adding, removing or swapping one changes every
  // picture made from a given seed.
  const double fx = 2 + r.unit() * 6, fy = 2 + r.unit() * 6, ph = r.unit() * 6.28;
  const int base[3] = {static_cast<int>(r.next() % 160), static_cast<int>(r.next() % 160),
                       static_cast<int>(r.next() % 160)};
  for (int y = 0; y < h; ++y) {
    const double v = static_cast<double>(y) / h;
    unsigned char* row = px.data() + static_cast<std::size_t>(y) * w * channels;
    for (int x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w;
      const double wave = 40 * std::sin(u * fx + ph) * std::cos(v * fy);
      // One draw serves the whole pixel: five bits from a separate byte for each colour, and
      // higher bits for alpha. The RGB values for a seed are therefore the same with three
      // channels as with four.
      const std::uint64_t n = r.next();
      for (int c = 0; c < 3; ++c) {
        const int noise = static_cast<int>((n >> (c * 8)) & 0x1F) - 16;
        // Red brightens to the right and blue towards the bottom. The sum can leave the byte
        // range, for example 159 + 40 + 59 + 15 = 273, hence the clamp below.
        int val = base[c] + static_cast<int>(wave + 60 * u * (c == 0) + 60 * v * (c == 2)) + noise;
        row[x * channels + c] = static_cast<unsigned char>(val < 0 ? 0 : val > 255 ? 255 : val);
      }
      // Alpha runs from 128 to 255, so no pixel is fully transparent.
      if (channels == 4) row[x * 4 + 3] = static_cast<unsigned char>(128 + (n >> 40) % 128);
    }
  }
  return px;
}

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites four bytes already in the string; used to fill in offsets that are known only once
// later parts have been appended.
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A little-endian TIFF IFD writer: entries in tag order, long values in a data area after the IFD.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string data;  // raw little-endian value bytes
};

// The terminating NUL belongs to the value and is counted: "N" becomes two bytes with count 2.
Entry ascii(std::uint16_t tag, const std::string& text) {
  std::string d = text;
  d.push_back('\0');
  return {tag, 2, static_cast<std::uint32_t>(d.size()), d};
}
Entry shortv(std::uint16_t tag, unsigned v) {
  std::string d;
  put16(d, v);
  return {tag, 3, 1, d};
}
Entry longv(std::uint16_t tag, std::uint32_t v) {
  std::string d;
  put32(d, v);
  return {tag, 4, 1, d};
}
// The count is the number of fractions, not of bytes: three of them give count 3 and 24 bytes of
// data.
Entry rationals(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& vals) {
  std::string d;
  for (auto [n, dd] : vals) {
    put32(d, n);
    put32(d, dd);
  }
  return {tag, 5, static_cast<std::uint32_t>(vals.size()), d};
}

// Appends an IFD at tiff.size(); returns the offsets of each entry's value field (for patching pointers).
std::vector<std::size_t> write_ifd(std::string& tiff, const std::vector<Entry>& entries) {
  const std::size_t start = tiff.size();
  // Where the data area will begin: after the 2-byte entry count, 12 bytes per entry and the
  // 4-byte link to the next IFD. Two entries at offset 8 put it at 8 + 2 + 24 + 4 = 38. Offsets
  // count from the start of the string, so the TIFF header must be its first byte.
  std::size_t data_at = start + 2 + entries.size() * 12 + 4;
  std::string data;
  std::vector<std::size_t> value_fields;
  put16(tiff, static_cast<unsigned>(entries.size()));
  for (const auto& e : entries) {
    put16(tiff, e.tag);
    put16(tiff, e.type);
    put32(tiff, e.count);
    value_fields.push_back(tiff.size());
    // Values of up to four bytes sit in the entry itself, padded with zeros; longer ones go to the
    // data area and the entry holds their offset.
    if (e.data.size() <= 4) {
      std::string v = e.data;
      v.resize(4, '\0');
      tiff += v;
    } else {
      put32(tiff, static_cast<std::uint32_t>(data_at + data.size()));
      data += e.data;
      // Padding to an even length keeps each later value, and any IFD appended afterwards, on an
      // even offset.
      if (data.size() % 2) data.push_back('\0');
    }
  }
  // No next IFD by default; exif_segment overwrites this link in IFD0 when there is a preview.
  put32(tiff, 0);
  tiff += data;
  return value_fields;
}

// Each pointer entry is first written as 0 and patched with tiff.size() just before its target is
// appended. The patches pick entries by position, f0[3] for the EXIF IFD and f0[4] for GPS, so a
// new IFD0 entry placed before them shifts those indexes.
std::string exif_segment(int w, int h, const Meta& m) {
  std::string tiff = "II*";
  tiff.push_back('\0');
  put32(tiff, 8);
  std::vector<Entry> ifd0 = {ascii(0x010F, m.make), ascii(0x0110, m.model), shortv(0x0112, static_cast<unsigned>(m.orientation)),
                             longv(0x8769, 0)};
  if (m.gps) ifd0.push_back(longv(0x8825, 0));
  const auto f0 = write_ifd(tiff, ifd0);
  // IFD0's next-IFD pointer sits right after its entries.
  const std::size_t next_ifd_at = 8 + 2 + ifd0.size() * 12;
  set32(tiff, f0[3], static_cast<std::uint32_t>(tiff.size()));
  std::vector<Entry> exif;
  if (m.taken_at) exif.push_back(ascii(0x9003, *m.taken_at));
  exif.push_back(longv(0xA002, static_cast<std::uint32_t>(w)));
  exif.push_back(longv(0xA003, static_cast<std::uint32_t>(h)));
  write_ifd(tiff, exif);
  if (m.gps) {
    set32(tiff, f0[4], static_cast<std::uint32_t>(tiff.size()));
    // Splits degrees into whole degrees, whole minutes and hundredths of a second: 38.71 gives
    // 38/1, 42/1 and 3600/100. The sign is dropped here and carried by the N/S and E/W letters.
    auto dms = [](double deg) {
      deg = std::fabs(deg);
      const auto d = static_cast<std::uint32_t>(deg);
      const double mins = (deg - d) * 60;
      const auto mi = static_cast<std::uint32_t>(mins);
      const auto s100 = static_cast<std::uint32_t>(std::lround((mins - mi) * 60 * 100));
      return std::vector<std::pair<std::uint32_t, std::uint32_t>>{{d, 1}, {mi, 1}, {s100, 100}};
    };
    const auto [lat, lon] = *m.gps;
    const auto la = dms(lat);
    const auto lo = dms(lon);
    write_ifd(tiff, {ascii(0x0001, lat < 0 ? "S" : "N"), rationals(0x0002, la), ascii(0x0003, lon < 0 ? "W" : "E"),
                     rationals(0x0004, lo)});
  }
  if (!m.preview.empty()) {
    // IFD1: the preview's offset and length, then the preview's bytes themselves.
    set32(tiff, next_ifd_at, static_cast<std::uint32_t>(tiff.size()));
    const auto f1 = write_ifd(tiff, {shortv(0x0103, 6), longv(0x0201, 0),
                                     longv(0x0202, static_cast<std::uint32_t>(m.preview.size()))});
    // The preview is appended next, so the present end of the string is its offset; nothing may be
    // added between these two lines.
    set32(tiff, f1[1], static_cast<std::uint32_t>(tiff.size()));
    tiff += m.preview;
  }
  // The explicit length keeps the two NULs, which a plain C string would lose. This prefix is
  // added last because TIFF offsets don't count it.
  return std::string("Exif\0\0", 6) + tiff;
}

// Works for text inside double-quoted attributes, which is why apostrophes are left alone. Going
// character by character means the ampersands it adds are not escaped again.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '"') o += "&quot;";
    else o.push_back(c);
  }
  return o;
}

std::string xmp_segment(const Meta& m) {
  std::string attrs;
  if (m.rating) attrs += " xmp:Rating=\"" + std::to_string(*m.rating) + "\"";
  if (m.label) attrs += " xmp:Label=\"" + xml_escape(*m.label) + "\"";
  // The NUL is added by hand because it ends the signature that marks the segment as XMP.
  std::string p = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
  p += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"" +
       attrs + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return p;
}

// Writes one dataset with a big-endian length, unlike the little-endian TIFF code above. City
// "Lisbon" becomes 1C 02 5A 00 06 and then the six letters.
void iptc_put(std::string& s, int record, int dataset, const std::string& v) {
  s.push_back('\x1C');
  s.push_back(static_cast<char>(record));
  s.push_back(static_cast<char>(dataset));
  s.push_back(static_cast<char>((v.size() >> 8) & 0xFF));
  s.push_back(static_cast<char>(v.size() & 0xFF));
  s += v;
}

std::string iptc_segment(const Meta& m) {
  std::string iim;
  iptc_put(iim, 1, 90, "\x1B%G");  // UTF-8
  if (m.title) iptc_put(iim, 2, 5, *m.title);
  for (const auto& k : m.keywords) iptc_put(iim, 2, 25, k);
  if (m.city) iptc_put(iim, 2, 90, *m.city);
  if (m.caption) iptc_put(iim, 2, 120, *m.caption);
  std::string s = std::string("Photoshop 3.0") + '\0' + "8BIM";
  s.push_back('\x04');
  s.push_back('\x04');
  s.push_back('\0');
  s.push_back('\0');  // empty resource name, padded to even
  // The size written is that of the data alone; the padding byte added for an odd length is not
  // counted.
  const auto n = static_cast<std::uint32_t>(iim.size());
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  s += iim;
  if (iim.size() % 2) s.push_back('\0');
  return s;
}

std::string app(unsigned char marker, const std::string& payload) {
  // The length field counts its own two bytes but not the marker, so a payload may have at most
  // 65533 bytes; a larger one throws.
  const std::size_t len = payload.size() + 2;
  if (len > 0xFFFF) throw std::runtime_error("segment too large");
  std::string s;
  s.reserve(4 + payload.size());
  s.push_back('\xFF');
  s.push_back(static_cast<char>(marker));
  s.push_back(static_cast<char>(len >> 8));
  s.push_back(static_cast<char>(len & 0xFF));
  s += payload;
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + p.string());
}

// Looks the program up in PATH and waits for it to end. The result is true only for a normal exit
// with status 0; a failed start or death by signal gives false.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  // Tries again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string make_jpeg(int w, int h, std::uint64_t seed, const Meta& meta, int quality, bool full_chroma) {
  auto px = pixels(w, h, seed, 3);
  // Replaces the whole picture with mid-grey and a red block over the first quarter of the width
  // and height, so the seed no longer affects the pixels. The block shows which corner ends up
  // where after rotation.
  if (meta.marked_corner)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        const bool mark = x < w / 4 && y < h / 4;
        p[0] = mark ? 255 : 128;
        p[1] = p[2] = mark ? 0 : 128;
      }
  tjhandle tj = tjInitCompress();
  // A null buffer makes the encoder allocate the output itself, so it has to be released with
  // tjFree once copied.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, full_chroma ? TJSAMP_444 : TJSAMP_420, quality,
                  TJFLAG_FASTDCT) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("jpeg encode failed");
  }
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  // The encoder wrote SOI + APP0 (JFIF); put our segments right after SOI, as cameras do.
  std::string segs = app(0xE1, exif_segment(w, h, meta));
  // XMP and IPTC are added only when they have something to carry; EXIF is always present because
  // it records the picture's size.
  if (meta.rating || meta.label) segs += app(0xE1, xmp_segment(meta));
  if (meta.title || meta.caption || meta.city || !meta.keywords.empty()) segs += app(0xED, iptc_segment(meta));
  return jpeg.substr(0, 2) + segs + jpeg.substr(2);
}

std::string make_png(int w, int h, std::uint64_t seed, bool alpha) {
  const int ch = alpha ? 4 : 3;
  auto px = pixels(w, h, seed, ch);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call, without a buffer, only reports the size needed; the second writes the file
  // into a string of that size. A row stride of 0 means tightly packed rows, as pixels() lays them
  // out.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) throw std::runtime_error("png encode");
  out.resize(size);
  return out;
}

Library make_library(const fs::path& root, const Options& opt) {
  static const char* kPlaces[] = {"Lisbon", "Oslo", "Kyoto", "Quito", "Accra", "Perth", "Lima", "Riga"};
  fs::create_directories(root);
  Library lib;
  const double aspect = 4.0 / 3.0;
  // Solves width x height for the wanted area: 12 megapixels gives 3000 high and 4000 wide.
  // Neither side drops below 8 pixels.
  const int h = std::max(8, static_cast<int>(std::sqrt(opt.megapixels * 1e6 / aspect)));
  const int w = std::max(8, static_cast<int>(h * aspect));

  std::vector<fs::path> paths(static_cast<std::size_t>(opt.photos));
  for (int i = 0; i < opt.photos; ++i) {
    const int set = opt.sets > 0 ? i % (opt.sets + 1) : 0;  // every (sets+1)-th photo lies at the root
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.jpg", i + 1);
    if (set == 0 || opt.sets == 0) {
      paths[i] = root / name;
    } else {
      char folder[64];
      // With 3 sets, photos 0, 4 and 8 lie at the root, and photo 1 becomes "01 Oslo/day
      // 2/IMG_00002.jpg".
      std::snprintf(folder, sizeof folder, "%02d %s", set, kPlaces[set % 8]);
      paths[i] = root / folder / ("day " + std::to_string(1 + i % 3)) / name;
    }
  }
  const unsigned threads = opt.threads > 0 ? static_cast<unsigned>(opt.threads) : std::max(1u, std::thread::hardware_concurrency());
  // Hands each index to exactly one worker. A photo's content depends only on its index and the
  // options, so the number of threads and their timing don't change the files.
  std::atomic<int> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> pool;
  std::exception_ptr failed;
  std::mutex fail_mu;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      try {
        for (int i; (i = next.fetch_add(1)) < opt.photos;) {
          Meta m;
          char when[32];
          std::snprintf(when, sizeof when, "20%02d:%02d:%02d %02d:%02d:%02d", 18 + i % 7, 1 + i % 12, 1 + i % 28, i % 24,
                        i % 60, (i * 7) % 60);
          if (i % 10 != 9) m.taken_at = when;  // some photos carry no capture time
          // Odd indexes lie north of 38.7 and even ones south: photo 3 gets latitude 38.73 and
          // longitude -9.04.
          if (i % 3 == 0) m.gps = std::pair{38.7 + (i % 50) * 0.01 * ((i % 2) ? 1 : -1), -9.1 + (i % 40) * 0.02};
          if (i % 2 == 0) m.rating = 1 + i % 5;
          if (i % 4 == 0) m.label = (i % 8 == 0) ? "Red" : "Green";
          m.title = "Frame " + std::to_string(i + 1);
          m.caption = std::string("Street scene in ") + kPlaces[i % 8] + ", morning light, caf\xC3\xA9 corner";
          m.city = kPlaces[i % 8];
          m.keywords = {"street", "travel", kPlaces[(i + 3) % 8]};
          // Every photo gets its own picture seed, and libraries with neighbouring seeds don't
          // overlap as long as they hold at most 100003 photos.
          const std::uint64_t seed = opt.seed * 100003 + static_cast<std::uint64_t>(i);
          std::string jpeg;
          if (opt.camera) {
            // Sizes step from the given megapixels up to twice it; the preview is 160 x 120 at
            // quality 80, made from the same picture.
            const double mp = opt.megapixels * (1.0 + (i % 4) / 3.0);
            const int ch = std::max(8, static_cast<int>(std::sqrt(mp * 1e6 / aspect)));
            const int cw = std::max(8, static_cast<int>(ch * aspect));
            m.preview = make_jpeg(160, 120, seed, Meta{}, 80);
            // Keeps the two-byte start marker and everything from the first quantisation table on,
            // which drops the JFIF and EXIF segments in between. The result must fit, with the
            // other EXIF data, into one segment of the full photo.
            m.preview = m.preview.substr(0, 2) + m.preview.substr(m.preview.find("\xFF\xDB", 2));  // bare JPEG
            jpeg = make_jpeg(cw, ch, seed, m, 92 + i % 6, i % 4 == 3);
          } else {
            jpeg = make_jpeg(w, h, seed, m, opt.quality);
          }
          write_file(paths[i], jpeg);
          bytes += jpeg.size();
        }
      } catch (...) {
        // An exception leaving a thread would end the process, so it is kept for the caller. The
        // failing worker stops while the others carry on, and if several fail the last one stored
        // is reported.
        std::lock_guard l(fail_mu);
        failed = std::current_exception();
      }
    });
  // All threads must be joined before the rethrow, since destroying a joinable thread terminates
  // the program. Files already written stay on disk.
  for (auto& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
  lib.jpegs = paths;
  lib.bytes = bytes;

  for (int i = 0; i < opt.pngs; ++i) {
    const fs::path p = root / "graphics" / ("plate-" + std::to_string(i + 1) + ".png");
    const std::string png = make_png(std::max(8, w / 4), std::max(8, h / 4), opt.seed * 7 + static_cast<std::uint64_t>(i), i % 2 == 1);
    write_file(p, png);
    lib.pngs.push_back(p);
    lib.bytes += png.size();
  }
  // Byte-for-byte copies of the first photos, so this has to come after the workers are done.
  // There are never more duplicates than photos.
  for (int i = 0; i < opt.duplicates && i < opt.photos; ++i) {
    const fs::path p = root / "copies" / ("copy of " + paths[i].filename().string());
    fs::create_directories(p.parent_path());
    fs::copy_file(paths[i], p, fs::copy_options::overwrite_existing);
    lib.duplicates.push_back(p);
    lib.bytes += fs::file_size(p);
  }
  // The damaged and junk files are listed in the result but not added to lib.bytes.
  lib.zero_filled = root / "damaged" / "IMG_ZERO.jpg";
  write_file(lib.zero_filled, std::string(8192, '\0'));
  for (const char* junk : {".DS_Store", "Thumbs.db", "desktop.ini", "._IMG_00001.jpg", "notes.txt", "scan.tif"}) {
    write_file(root / "damaged" / junk, "junk");
    lib.junk.push_back(root / "damaged" / junk);
  }
  for (int i = 0; i < opt.videos; ++i) {
    const fs::path p = root / "clips" / ("clip-" + std::to_string(i + 1) + ".mp4");
    fs::create_directories(p.parent_path());
    // The width grows by 16 per clip, so clips differ and stay even-sized, as yuv420p needs: clip
    // 3 is 192x120.
    const std::string size = std::to_string(160 + 16 * i) + "x120";
    // The "file:" prefix stops ffmpeg from reading a colon in the path as a protocol. Without a
    // working ffmpeg, lib.videos ends up shorter than opt.videos and no error is raised.
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=" + size + ":rate=10",
             "-pix_fmt", "yuv420p", "file:" + p.string()})) {
      lib.videos.push_back(p);
      lib.bytes += fs::file_size(p);
    }
  }
  return lib;
}

}  // namespace ardeno::libgen
