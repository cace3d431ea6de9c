// The one event of the site build and the publish, "site-progress": {stage, message}, where stage is
// build, backup, clean, upload or done, and message one complete line for the page's log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace ardeno::site {

inline constexpr std::string_view kSiteProgressEvent = "site-progress";


struct SiteProgress {
  std::string stage;
  std::string message;
};

ojson to_json(const SiteProgress& p);

// Sends one "site-progress" event. Nothing listening, or an emitter that throws, is not the caller's
// problem: the build or publish goes on as if it had been delivered.
void emit_site_progress(const EventEmit& emit, std::string_view stage, std::string_view message);

}  // namespace ardeno::site
