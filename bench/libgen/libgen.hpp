// Writes synthetic photo libraries for tests and benchmarks: realistic, hard-to-compress JPEGs with
// EXIF (some with GPS), XMP rating and label and IPTC, PNGs, duplicates under other names, nested
// set folders, a zero-filled file, junk names and a few short videos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ardeno::libgen {

struct Meta {
  std::optional<std::string> taken_at;  // "YYYY:MM:DD HH:MM:SS" as EXIF writes it
  std::optional<std::pair<double, double>> gps;  // latitude, longitude in degrees
  std::optional<int> rating;
  std::optional<std::string> label;
  std::optional<std::string> title, caption, city;
  std::vector<std::string> keywords;
  int orientation = 1;
  // A flat grey picture whose stored top-left quarter is pure red, so a test can see which way the
  // pixels of a rendering stand; the seeded texture otherwise.
  bool marked_corner = false;
  std::string make = "Tolvanic", model = "Synthetic One";
  // A small JPEG preview in IFD1 of the EXIF block, as cameras embed one.
  std::string preview;
};

// One JPEG of w x h pixels, content seeded so that equal seeds give equal bytes.
// Chroma is 4:2:0 unless full_chroma (4:4:4, as some cameras write at their finest setting).
std::string make_jpeg(int w, int h, std::uint64_t seed, const Meta& meta, int quality = 90, bool full_chroma = false);
// One 8-bit RGB PNG (with alpha when asked).
std::string make_png(int w, int h, std::uint64_t seed, bool alpha = false);

struct Options {
  int photos = 20;            // JPEGs
  double megapixels = 0.3;    // size of each JPEG
  int sets = 4;               // first-level folders
  int pngs = 2;
  int duplicates = 2;         // extra copies of earlier JPEGs under other names
  int videos = 1;             // short clips made with ffmpeg when it is installed
  int threads = 0;            // 0: one per core
  int quality = 90;
  // Camera-like JPEGs instead of one size and quality: quality 92 to 97, 12 to 24 megapixels (from
  // `megapixels` up to twice it), every fourth with 4:4:4 chroma, each with an EXIF preview.
  bool camera = false;
  std::uint64_t seed = 1;
};

struct Library {
  std::vector<std::filesystem::path> jpegs, pngs, duplicates, videos, junk;
  std::filesystem::path zero_filled;
  std::uint64_t bytes = 0;
  // Files a scan takes as candidates, and how many distinct contents they hold.
  std::size_t candidates() const { return jpegs.size() + pngs.size() + duplicates.size() + videos.size() + 1; }
  std::size_t distinct() const { return jpegs.size() + pngs.size() + videos.size() + 1; }
};

Library make_library(const std::filesystem::path& root, const Options& opt);

}  // namespace ardeno::libgen
