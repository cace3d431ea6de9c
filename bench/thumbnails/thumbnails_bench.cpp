// Thumbnail throughput: renders the catalogue thumbnail of every JPEG in a folder with N threads.
//   bench/thumbnails generate DIR COUNT   writes COUNT 4000 x 3000 photo-like JPEGs
//   bench/thumbnails run DIR OUT THREADS  thumbnails DIR/*.jpg into OUT, prints thumbs/s
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/image.hpp"
#include "media/media.hpp"

namespace fs = std::filesystem;
using namespace ardeno;

namespace {

// Gradients, soft shapes and sensor-like noise: about as costly to decode as a camera JPEG.
media::Image photo_like(std::uint32_t w, std::uint32_t h, unsigned seed) {
  media::Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(std::size_t(w) * h * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  // The disc centre moves with the seed so that neighbouring images differ: at a width of 4000,
  // seed 0 puts it at x = 1200, seed 6 near 2571, and seed 7 back at 1200.
  const double cx = w * (0.3 + 0.4 * (seed % 7) / 7.0), cy = h * 0.5;
  for (std::uint32_t y = 0; y < h; ++y) {
    unsigned char* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // The distance is measured in image widths, so blue falls from 200 at the centre to 20 at
      // half a width away, where the min holds it for the rest of the picture.
      const double d = std::hypot(x - cx, y - cy) / w;
      const int base[3] = {int(60 + 150.0 * x / w), int(40 + 160.0 * y / h), int(200 - 180 * std::min(1.0, d * 2))};
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<unsigned char>(std::clamp(base[c] + noise(rng), 0, 255));
    }
  }
  return img;
}

int generate(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    pool.emplace_back([&] {
      // The shared counter hands each index to exactly one thread, so slow images don't hold up a
      // fixed share of the work. A count of zero or less writes nothing.
      for (int i; (i = next.fetch_add(1)) < count;) {
        char name[32];
        std::snprintf(name, sizeof name, "img%04d.jpg", i);
        const fs::path p = dir / name;
        // The seed is the index, so skipping files that exist doesn't alter the others, and a
        // larger COUNT on a second run adds only the new ones.
        if (fs::exists(p)) continue;
        auto jpeg = media::encode_jpeg(photo_like(4000, 3000, static_cast<unsigned>(i)), 92);
        if (!jpeg) {
          std::fprintf(stderr, "encode failed: %s\n", jpeg.error().c_str());
          continue;
        }
        std::ofstream(p, std::ios::binary).write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
      }
    });
  for (auto& t : pool) t.join();
  return 0;
}

int run(const fs::path& dir, const fs::path& out, int threads) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  // Directory order is unspecified; sorting gives repeated runs the same work order.
  std::sort(files.begin(), files.end());
  fs::create_directories(out);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  // The clock starts after the listing and the folder creation, so the time covers thread start,
  // the thumbnails and the joins.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        // Names within one folder are distinct, so no two threads write to the same output path.
        auto r = media::image_thumbnail(files[i], out / files[i].filename());
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          ++failed;
        }
      }
    });
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu thumbnails, %d threads, %.3f s, %.1f thumbs/s\n", files.size(), threads, secs, files.size() / secs);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::stoi(argv[3]));
  if (mode == "run" && argc == 5) return run(argv[2], argv[3], std::stoi(argv[4]));
  std::fprintf(stderr, "usage: %s generate DIR COUNT | run DIR OUT THREADS\n", argv[0]);
  return 2;
}
