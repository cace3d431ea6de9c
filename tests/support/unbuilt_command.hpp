// Test helper: a command of the table whose work is not in this build yet, for the tests of the
// "not built yet" scaffolding, so they keep working while commands get built one after another.
#pragma once

#include <optional>
#include <string>

#include "bridge/bridge.hpp"

namespace ardeno::testing {

// An asynchronous one that takes nothing from the payload (so "{}" reaches its body); none once
// every such command is built.
inline std::optional<std::string> unbuilt_async_command() {
  using BodyFn = Result<ojson> (*)(const bridge::Args&);
  for (const bridge::Command& c : bridge::command_table()) {
    const BodyFn* fn = c.body.target<BodyFn>();
    if (c.run != bridge::Run::Async || !fn || *fn != &bridge::not_built) continue;
    bool needs_payload = false;
    for (const bridge::ArgSpec& a : c.args) needs_payload = needs_payload || (!a.optional && a.kind != bridge::Kind::App);
    if (!needs_payload) return std::string(c.name);
  }
  return std::nullopt;
}

}  // namespace ardeno::testing
