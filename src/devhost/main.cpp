// ardeno-dev: the catalogue and the command router served over loopback HTTP, for browser tests and
// headless use. Starts like the window does (catalogue first), then prints one line with its address.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "devhost/devhost.hpp"
#include "net/net.hpp"

namespace {

// Returns 2 so that main can pass it on as the exit status, distinct from the 1 of a failed start.
int usage() {
  std::fputs("usage: ardeno-dev [--port N]\n", stderr);
  return 2;
}

// The whole text must be a number: "", "-1" and "80a" are refused. The range is checked before the
// cast, which would turn 65537 into 1. `port` changes only on success.
bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ardeno;
  ::signal(SIGPIPE, SIG_IGN);

  devhost::Options opts;
  for (int i = 0; i < argc; ++i) opts.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A last "--port" with no value falls through to usage.
    if (a == "--port" && i + 1 < argc) {
      if (!parse_port(argv[++i], opts.port)) return usage();
    } else if (a.starts_with("--port=")) {
      if (!parse_port(a.substr(7), opts.port)) return usage();
    } else {
      return usage();
    }
  }

  if (auto r = db::init(); !r) {
    std::fprintf(stderr, "FATAL: failed to init SQLite: %s\n", r.error().c_str());
    return 1;
  }

  // An empty variable counts as unset, so it never becomes the token.
  if (const char* fixed = std::getenv("ARDENO_DEV_TOKEN"); fixed && *fixed) {
    opts.token = fixed;
  } else {
    auto token = net::random_hex(16);
    if (!token) {
      std::fprintf(stderr, "ardeno-dev: no random source for the token: %s\n", token.error().c_str());
      return 1;
    }
    opts.token = std::move(*token);
  }

  devhost::DevHost host(opts);
  auto port = host.listen();
  if (!port) {
    std::fprintf(stderr, "ardeno-dev: %s\n", port.error().c_str());
    return 1;
  }
  // Prints the port that listen returned, not the one asked for. The flush matters when stdout is
  // a pipe: the line would otherwise sit in the buffer while serve blocks.
  std::printf("ARDENO_DEV http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(*port), opts.token.c_str());
  std::fflush(stdout);
  db::fill_search_index_in_background();
  host.serve();
  // serve returns only when the accept loop has ended, so getting here is reported as a failure.
  return 1;
}
