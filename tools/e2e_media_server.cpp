// A test peer for the browser tests: a fresh catalogue holding the given files, served by the local
// server with the given page origin. Usage: ardeno-e2e-media ORIGIN FILE...
// The caller picks XDG_DATA_HOME. Photo ids follow the argument order from 1. Once the server
// listens, prints "MEDIA <id> <url>" for each file, with the address media_url answers, and then
// "MEDIA_SERVER <port>"; then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "server/server.hpp"

using namespace ardeno;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ardeno-e2e-media ORIGIN FILE...\n");
    return 2;
  }
  if (auto r = db::init(); !r) {
    std::fprintf(stderr, "init: %s\n", r.error().c_str());
    return 1;
  }
  {
    db::Guard g = db::conn().lock();
    for (int i = 2; i < argc; ++i) {
      std::filesystem::path file = std::filesystem::absolute(argv[i]);
      auto src = g->prepare("INSERT INTO sources(label, root_path) VALUES('e2e', ?1) "
                            "ON CONFLICT(root_path) DO UPDATE SET label = label RETURNING id");
      if (!src) return 1;
      src->bind(1, file.parent_path().string());
      auto row = src->step();
      if (!row || !*row) return 1;
      std::int64_t source_id = src->int64(0);
      src = db::Stmt();
      auto ph = g->prepare("INSERT INTO photos(id, sha256, source_id, relative_path, filename) VALUES(?1, ?2, ?3, ?4, ?4)");
      if (!ph) return 1;
      ph->bind(1, std::int64_t{i - 1}).bind(2, std::string(64, '0') + std::to_string(i)).bind(3, source_id)
          .bind(4, file.filename().string());
      if (auto r = ph->run(); !r) {
        std::fprintf(stderr, "insert: %s\n", r.error().c_str());
        return 1;
      }
    }
  }
  server::set_page_origin(argv[1]);
  auto port = server::start_preview_server();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto url = server::media_url(i - 1);
    if (!url) {
      std::fprintf(stderr, "%s\n", url.error().c_str());
      return 1;
    }
    std::printf("MEDIA %d %s\n", i - 1, url->c_str());
  }
  std::printf("MEDIA_SERVER %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  for (;;) ::pause();
}
