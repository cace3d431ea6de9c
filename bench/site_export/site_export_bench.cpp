// Site export throughput: the display copy (2048) and thumbnail (640) of every JPEG in a folder, as one
// gallery of the site build exports them (data-parallel pool, replace-by-rename writes).
//   bench/site_export DIR STAGING   exports DIR/*.jpg into STAGING, prints photos/s
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "site/export_int.hpp"

namespace fs = std::filesystem;
using namespace ardeno;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR STAGING\n", argv[0]);
    return 2;
  }
  std::vector<site::SiteExportItem> items;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".jpg") items.push_back({e.path(), {}, "", false});
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < items.size(); ++i) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "%020zx%044d", i, 0);  // distinct file names, as content hashes give
    items[i].sha256 = hash;
  }
  site::ExportCounter counter;
  const auto start = std::chrono::steady_clock::now();
  const auto results = site::export_gallery(items, argv[2], "bench", counter);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto failed = std::count(results.begin(), results.end(), std::nullopt);
  std::printf("%zu photos in %.2f s: %.2f photos/s, %td failed\n", items.size(), secs, double(items.size()) / secs, failed);
  return failed == 0 ? 0 : 1;
}
