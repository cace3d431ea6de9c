// make-library DIR [--photos N] [--mp M] [--sets S] [--videos V] [--pngs P] [--dups D] [--seed X] [--camera 1]
// --camera 1: camera-like JPEGs (quality 92-97, M to 2M megapixels, a share with 4:4:4 chroma, EXIF previews).
// Writes a synthetic photo library into DIR and prints what it wrote.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/libgen/libgen.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-library DIR [--photos N] [--mp M] [--sets S] [--videos V] [--pngs P] [--dups D] [--seed X] [--camera 1]\n");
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
