// Private to src/media: the glue between the thumbnails, the tools and the previews.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ardeno::media::detail {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";
std::string jpeg_data_url(std::string_view jpeg);

// A path as one argument of an outside tool: its own bytes, with "./" in front when it would
// otherwise start with "-" and be read as an option.
std::string tool_path_arg(const std::filesystem::path& p);

// Where the tools are looked for. The real places come from the running program; tests point
// them elsewhere and forget the once-per-process answers.
struct ToolPlaces {
  std::optional<std::filesystem::path> program_dir;
  std::vector<std::filesystem::path> ffmpeg_install_paths;
};
ToolPlaces default_tool_places();
void set_tool_places_for_tests(ToolPlaces places);
void forget_tool_probes_for_tests();

}  // namespace ardeno::media::detail
