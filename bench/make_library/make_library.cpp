// The library generator's program: writes a synthetic photo library into a folder and prints what it
// wrote; kUsage below lists its options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/libgen/libgen.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make_library DIR [--photos N] [--mp M] [--sets S] [--videos V] [--pngs P] [--dups D] [--seed X] "
    "[--camera 1]\n"
    "Writes a synthetic photo library into DIR. --camera 1 makes camera-like JPEGs (quality 92-97, M to 2M\n"
    "megapixels, a share with 4:4:4 chroma, EXIF previews).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The folder comes first; an option in its place is a mistake, not a folder to write into.
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ardeno::libgen::Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--photos") o.photos = std::atoi(v);
    else if (k == "--mp") o.megapixels = std::atof(v);
    else if (k == "--sets") o.sets = std::atoi(v);
    else if (k == "--videos") o.videos = std::atoi(v);
    else if (k == "--pngs") o.pngs = std::atoi(v);
    else if (k == "--dups") o.duplicates = std::atoi(v);
    else if (k == "--camera") o.camera = std::atoi(v) != 0;
    else if (k == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const auto lib = ardeno::libgen::make_library(argv[1], o);
  std::printf("%zu candidates (%zu distinct), %zu JPEGs, %zu PNGs, %zu duplicates, %zu videos, %.1f MB\n",
              lib.candidates(), lib.distinct(), lib.jpegs.size(), lib.pngs.size(), lib.duplicates.size(), lib.videos.size(),
              static_cast<double>(lib.bytes) / 1e6);
  return 0;
}
