// The built-in application configuration, assembled once at start-up on its own thread.
#include <cmath>

#include "service/service.hpp"
#include "shell/shell.hpp"

namespace ardeno::shell {
namespace {

// The default window icon: a 32 x 32 dark rounded square with an amber ring, drawn here so the
// program carries no image file for it.
std::vector<std::uint8_t> draw_window_icon() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double cx = x + 0.5 - n / 2.0, cy = y + 0.5 - n / 2.0;
      // rounded square of radius 6 around the 32 px box
      double qx = std::max(std::abs(cx) - 10.0, 0.0), qy = std::max(std::abs(cy) - 10.0, 0.0);
      double outside = std::sqrt(qx * qx + qy * qy) - 6.0;
      std::uint8_t* p = &px[(y * n + x) * 4];
      if (outside > 0.5) continue;
      double r = std::sqrt(cx * cx + cy * cy);
      bool ring = r > 7.0 && r < 10.5;
      p[0] = ring ? 0xF2 : 0x1E;
      p[1] = ring ? 0xA9 : 0x22;
      p[2] = ring ? 0x3B : 0x2B;
      p[3] = outside > -0.5 ? 0x80 : 0xFF;
    }
  }
  return px;
}

}  // namespace

Result<AppContext> build_app_context(ScriptHashes script_hashes) {
  AppContext ctx;
  ctx.windows.push_back(WindowConfig{});
  ctx.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  ctx.plugins = nlohmann::ordered_json::object();
  ctx.plugins["updater"] = {
      {"endpoints", nlohmann::ordered_json::array({std::string(service::kDefaultUpdateEndpoint)})},
      // The public half of the release key (minisign format, base64 of its two-line file).
      {"pubkey", std::string(service::kUpdatePublicKey)}};
  ctx.default_window_icon = draw_window_icon();

  auto resolved = resolve_access(permission_families(), main_window_permissions(), {"main"});
  if (!resolved) return fail(resolved.error());
  auto authority = create_access_authority(permission_families(), std::move(*resolved));
  if (!authority) return fail(authority.error());
  ctx.access = std::make_shared<const AccessAuthority>(std::move(*authority));
  ctx.script_hashes = std::move(script_hashes);
  return ctx;
}

}  // namespace ardeno::shell
