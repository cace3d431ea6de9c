// The publish with its sessions, stderr and bounds supplied, for tests. Private to src/publish.
#pragma once

#include "publish/limits_int.hpp"
#include "publish/publish.hpp"
#include "publish/session_int.hpp"
#include "publish/walk_int.hpp"

namespace ardeno::publish::detail {

// publish_site_body passes ftp_connect, stderr and the default bounds.
Result<SitePublishResult> publish_site_with(const EventEmit& emit, const BuildStep& build, const FtpConnector& connect,
                                            const Warn& warn, const PublishLimits& limits = {});

}  // namespace ardeno::publish::detail
