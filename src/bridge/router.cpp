// The router: exact name match, arguments in table order, then the work, on the caller's thread for
// synchronous commands and on the executor for asynchronous ones.
#include <exception>

#include "bridge/bridge.hpp"
#include "common/json_words.hpp"
#include "common/result.hpp"

namespace ardeno::bridge {

namespace {

Result<Args> read_args(const Command& cmd, const Request& req) {
  Args args(std::string(cmd.name), req.app);
  for (const auto& spec : cmd.args) {
    auto v = read_arg(cmd.name, spec, req.payload);
    if (!v) return fail(v.error());  // the first bad argument answers; later ones are not read
    args.put(spec.key, std::move(*v));
  }
  return args;
}

Reply run(const Command& cmd, const Request& req) {
  auto args = read_args(cmd, req);
  if (!args) return reply_error(args.error());
  auto result = cmd.body(*args);
  if (!result) return reply_error(result.error());
  return reply_value(*result);
}

std::optional<std::string> what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Router::Router(std::vector<Command> table, Executor& ex) : table_(std::move(table)), executor_(ex) {
  for (std::size_t i = 0; i < table_.size(); ++i) by_name_.emplace(table_[i].name, i);
}

const Command* Router::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &table_[it->second];
}

bool Router::route(Request req) const {
  const Command* cmd = find(req.name);
  if (!cmd) return false;

  if (cmd->run == Run::Sync) {
    Reply reply;
    try {
      reply = run(*cmd, req);
    } catch (...) {
      // A fault in one command must not take the window down with it.
      auto msg = what_of(std::current_exception());
      reply = reply_error(msg ? format_text("command {} panicked with message {}", {cmd->name, debug_quote(*msg)})
                              : format_text("command {} panicked", {cmd->name}));
    }
    req.reply.send(std::move(reply));
    return true;
  }

  executor_.spawn([cmd, req = std::move(req)](Executor::TaskId id) {
    Reply reply;
    try {
      reply = run(*cmd, req);
    } catch (...) {
      reply = reply_error(panicked_text(id, what_of(std::current_exception())));
    }
    req.reply.send(std::move(reply));
  });
  return true;
}

bool route_command(Request req) {
  static const Router router(command_table(), executor());
  return router.route(std::move(req));
}

std::string not_found_text(std::string_view name) { return format_text("Command {} not found", {name}); }

}  // namespace ardeno::bridge
