// The loopback host: the core and the page over HTTP on 127.0.0.1, for browser tests and headless use.
//
//   POST /ipc/<command>      Authorization: Bearer TOKEN; body: JSON arguments (any Content-Type), or raw
//                            bytes with Content-Type application/octet-stream; an empty body reads as no
//                            arguments. Answer 200 {"ok":true,"v":<reply>} or {"ok":false,"e":"<text>"}.
//   GET  /events?token=T     Server-Sent Events: "event: <name>" / "data: <payload JSON>", in emit order.
//                            Events emitted while nobody listens wait for the first listener. Each
//                            listener has a bounded queue; one that stops reading is dropped.
//   POST /shell/<function>   the shell's page functions, same envelope: version, dialog_open (the next
//                            queued answer, else null), dialog_confirm (the next queued answer, else false),
//                            dialog_message, opener_open (both only logged: nothing opens headless).
//   POST /__test/emit        {"event": name, "payload": value}: emits an event (e.g. "menu-action").
//   POST /__test/dialog      {"kind": "open"|"confirm", "answer": value}: queues a dialog answer.
//   POST /__test/calls/record  {"on": bool} (on when absent): keeps a log of the /ipc and /shell calls
//                            from now on; off until asked for. The log holds the latest 1,000 calls
//                            and 4 MB; a call too large for it shows "args": null and "omitted_bytes".
//   GET  /__test/calls       the log: [{"cmd": name, "args": payload}, ...].
//   POST /__test/calls/clear forgets them.
//   POST /__test/restart     answers, then restarts the host (same port and token).
//   GET  anything else       the embedded page files (page_file), else 404.
//
// Every request must carry exactly one Host, 127.0.0.1:PORT, and no foreign Origin (else 403); /ipc,
// /events, /shell and /__test need the token (else 401), as a Bearer header or the token query key.
// These are checked on the head, before any of a body is read. A body comes with one Content-Length
// of digits (else 400) and at most kMaxBodyBytes (else 413); the page files take a GET without one.
// JSON bodies nested deeper than kMaxJsonDepth are refused with 400 before they are parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ardeno::devhost {

struct Options {
  std::uint16_t port = 0;              // 0: any free port
  std::string token;
  std::vector<std::string> argv;       // to start the same program again on restart
};

class DevHost {
 public:
  explicit DevHost(Options opts);
  ~DevHost();

  // Binds 127.0.0.1 and listens; answers the port.
  Result<std::uint16_t> listen();

  // Accepts connections until the process ends.
  void serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardeno::devhost
