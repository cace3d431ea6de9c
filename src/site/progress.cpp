#include "site/progress.hpp"

namespace ardeno::site {

ojson to_json(const SiteProgress& p) {
  ojson j = ojson::object();
  j["stage"] = p.stage;
  j["message"] = p.message;
  return j;
}

void emit_site_progress(const EventEmit& emit, std::string_view stage, std::string_view message) {
  if (!emit) return;
  try {
    emit(kSiteProgressEvent, to_json(SiteProgress{std::string(stage), std::string(message)}));
  } catch (...) {
    // A lost progress line must not end a build.
  }
}

}  // namespace ardeno::site
