// The command bridge: the one road from the page to the core. A request (command name, JSON
// arguments, a reply handle, the application handle) goes to `route_command`, which matches the name
// in the command table, reads the arguments by their kinds, runs short commands at once and long ones
// on the executor's workers, and answers exactly once with the JSON of the result or an error text.
// The core speaks to the page only through events, which share one ordered road with the replies.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.hpp"
#include "common/records.hpp"
#include "common/result.hpp"

namespace ardeno::bridge {

using json = nlohmann::json;

// ---- replies ----------------------------------------------------------------------------------

// ok: `text` is the JSON text of the result. Not ok: `text` is the error text, unchanged.
struct Reply {
  bool ok = false;
  std::string text;
};

Reply reply_value(const ojson& value);
Reply reply_error(std::string text);

// Settles one request. Copies share the request: the first send wins, later ones are dropped, from
// any thread. A handle made with no settle function answers nowhere.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  explicit ReplyHandle(std::function<void(Reply)> settle);

  // True when this call delivered the reply, false when the request was already answered.
  bool send(Reply reply) const;
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> done{false};
    std::function<void(Reply)> settle;
  };
  std::shared_ptr<State> state_;
};

// ---- events -----------------------------------------------------------------------------------

inline constexpr std::string_view kMenuAction = "menu-action";
inline constexpr std::string_view kScanProgress = "scan-progress";
inline constexpr std::string_view kScanSetsPreview = "scan-sets-preview";
inline constexpr std::string_view kIngestProgress = "ingest-progress";
inline constexpr std::string_view kSiteProgress = "site-progress";

// Sends an event to every window. A failure to send is ignored, as the page cannot be asked twice.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const ojson& payload) = 0;
};

// Keeps what was emitted, for tests.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };
  void emit(std::string_view event, const ojson& payload) override;
  std::vector<Event> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The one ordered road out to the page: events and replies leave in the order they were pushed, one at
// a time, from one delivery thread. So an event emitted before a command's reply always reaches the
// page before that reply, whichever threads produced them.
class Outbox : public EventSink {
 public:
  using EventDelivery = std::function<void(const std::string& name, const std::string& payload_json)>;

  explicit Outbox(EventDelivery deliver_event);
  ~Outbox() override;  // delivers what is queued, then stops
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void emit(std::string_view event, const ojson& payload) override;

  // A reply handle whose answer leaves through this queue, after every event emitted before it.
  ReplyHandle reply_handle(std::function<void(Reply)> settle);

  // Waits until everything pushed so far has been delivered.
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- the application handle ---------------------------------------------------------------------

// Ends this instance and starts the same program again (the catalogue relocation and the updater use it).
using Restarter = ardeno::Restarter;

// What a request carries of the application: where its events go and how it restarts.
struct App {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Restarter> restarter;

  void emit(std::string_view event, const ojson& payload) const {
    if (events) events->emit(event, payload);
  }
};

// ---- requests ---------------------------------------------------------------------------------

// A JSON value (the page always sends an object) or raw bytes (a form the page never uses).
struct Payload {
  std::variant<json, std::string> value;

  static Payload of_json(json v) { return Payload{std::move(v)}; }
  static Payload of_bytes(std::string b) { return Payload{std::move(b)}; }
  bool is_bytes() const { return std::holds_alternative<std::string>(value); }
  const json* as_json() const { return std::get_if<json>(&value); }
};

struct Request {
  std::string name;
  Payload payload;
  ReplyHandle reply;
  App app;
};

// ---- arguments --------------------------------------------------------------------------------

enum class Kind { Int, Count, Num, Bool, Text, IntList, TextList, SiteConfig, App };

struct ArgSpec {
  std::string_view key;
  Kind kind;
  bool optional = false;
};

// Shorthands for the table: int_arg("photoId"), opt(int_arg("sourceId")).
constexpr ArgSpec int_arg(std::string_view key) { return {key, Kind::Int}; }
constexpr ArgSpec count_arg(std::string_view key) { return {key, Kind::Count}; }
constexpr ArgSpec num_arg(std::string_view key) { return {key, Kind::Num}; }
constexpr ArgSpec bool_arg(std::string_view key) { return {key, Kind::Bool}; }
constexpr ArgSpec text_arg(std::string_view key) { return {key, Kind::Text}; }
constexpr ArgSpec ints_arg(std::string_view key) { return {key, Kind::IntList}; }
constexpr ArgSpec texts_arg(std::string_view key) { return {key, Kind::TextList}; }
constexpr ArgSpec site_config_arg(std::string_view key) { return {key, Kind::SiteConfig}; }
constexpr ArgSpec app_arg() { return {"app", Kind::App}; }
constexpr ArgSpec opt(ArgSpec a) {
  a.optional = true;
  return a;
}

// monostate: an optional argument that is none (and the app argument, which is not in the payload).
using ArgValue = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string,
                              std::vector<std::int64_t>, std::vector<std::string>, json>;

// Reads one argument: the value, or the whole reply text "invalid args `{key}` for command `{cmd}`: ...".
Result<ArgValue> read_arg(std::string_view command, const ArgSpec& spec, const Payload& payload);

// The arguments of one request, read in table order; bodies fetch them by key. Asking for a key the
// command does not take, or with the wrong kind, is a fault of the table and throws std::logic_error.
class Args {
 public:
  Args(std::string command, App app) : command_(std::move(command)), app_(std::move(app)) {}

  const std::string& command() const { return command_; }
  const App& app() const { return app_; }

  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::optional<std::uint64_t> opt_count(std::string_view key) const;
  double num(std::string_view key) const;
  std::optional<double> opt_num(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  const std::vector<std::int64_t>& ints(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const json& value(std::string_view key) const;  // SiteConfig: the JSON as sent

  void put(std::string_view key, ArgValue v) { values_.emplace_back(std::string(key), std::move(v)); }

 private:
  const ArgValue& get(std::string_view key) const;
  std::string command_;
  App app_;
  std::vector<std::pair<std::string, ArgValue>> values_;
};

// ---- the command table ------------------------------------------------------------------------

enum class Run { Sync, Async };

// The work of a command: the read arguments in, the reply value or the error text out.
using Body = std::function<Result<ojson>(const Args&)>;

struct Command {
  std::string_view name;
  Run run;
  std::vector<ArgSpec> args;
  Body body;
};

// The reply JSON of a work's result, so a table entry can call a typed function directly:
//   [](const Args& a) { return reply_of(photos::photo_by_id(a.i64("photoId"))); }
// Records use their to_json (found by argument-dependent lookup), lists become arrays, none becomes
// null, nothing (Result<void>) becomes null, and plain values (numbers, texts, JSON) go as they are.
template <class T>
ojson reply_json(const T& v);

namespace detail {
template <class T>
concept HasToJson = requires(const T& v) {
  { to_json(v) } -> std::convertible_to<ojson>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
ojson reply_json(const T& v) {
  if constexpr (detail::HasToJson<T>) {
    return ojson(to_json(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? reply_json(*v) : ojson(nullptr);
  } else if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(reply_json(e));
    return out;
  } else {
    return ojson(v);
  }
}

template <class T>
Result<ojson> reply_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ojson(nullptr);
  } else {
    return reply_json(*r);
  }
}

// The keys of the photo filter shared by `list_photos` and `count_photos`, in reading order.
std::vector<ArgSpec> photo_filter_args();

// Every command the page can send, with its run kind, arguments in reading order and work.
const std::vector<Command>& command_table();

// The process-wide ingest cancel flag: `ingest_cancel` sets it; the ingest copy clears it when it
// starts and tests it before each file.
std::atomic<bool>& ingest_cancel_flag();

// ---- the executor -----------------------------------------------------------------------------

// Detached tasks on a pool that grows a thread whenever every thread is busy (up to a high ceiling)
// and lets idle threads go after a while, so a long scan never holds up a folder listing.
class Executor {
 public:
  using TaskId = std::uint64_t;

  explicit Executor(std::chrono::milliseconds keep_idle = std::chrono::seconds(10), std::size_t max_threads = 512);
  ~Executor();  // waits for the tasks already spawned
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the task on a worker without anybody waiting for it; the task gets its number (from 1). A
  // task that throws leaves the worker running.
  TaskId spawn(std::function<void(TaskId)> task);

  std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide executor of asynchronous commands.
Executor& executor();

// The failure text of a task whose work threw: "task {n} panicked with message {quoted}", or
// "task {n} panicked" when it carried no text.
std::string panicked_text(Executor::TaskId id, const std::optional<std::string>& message);

// ---- the router -------------------------------------------------------------------------------

class Router {
 public:
  Router(std::vector<Command> table, Executor& ex);

  // Handled (true): the request is answered, now for a synchronous command, later from a worker for
  // an asynchronous one. Not handled (false): no such command; the request is dropped unanswered.
  bool route(Request req) const;

  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> table_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
  Executor& executor_;
};

// The router over the command table and the process-wide executor.
bool route_command(Request req);

// "Command {} not found": what the transport answers when route_command did not handle a request.
std::string not_found_text(std::string_view name);

}  // namespace ardeno::bridge
