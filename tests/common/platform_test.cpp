/*
 * Checks how files, folders and links are handed to desktop helper programs, and how a path
 * becomes a file URI. The real helpers are replaced by small shell scripts that write down their
 * arguments and exit with a chosen status. A test builds an opener on such scripts, calls it, then
 * reads the log back to see what arrived. The log outlives a single call, so its length also tells
 * whether a helper was run again.
 */
#include "common/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_catalogue.hpp"

namespace ardeno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A stand-in for a desktop helper: records its arguments, NUL-separated, and exits with `status`.
fs::path recorder(const TempDir& dir, const std::string& name, int status) {
  const fs::path script = dir / name;
  const fs::path log = dir / (name + ".args");
  // The shell's printf repeats its format for each argument, so each one ends in its own NUL and
  // may hold spaces or line breaks. The log is appended to, which keeps successive calls in order.
  testing::write_bytes(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + log.string() + "'\nexit " +
                                   std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Splits the log at its NULs: "a\0b c\0" gives "a" and "b c". Bytes after the last NUL would be
// dropped.
std::vector<std::string> recorded(const TempDir& dir, const std::string& name) {
  const std::string bytes = testing::read_bytes(dir / (name + ".args"));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

TEST(SystemOpener, PassesEachTargetAsOneUnquotedArgument) {
  TempDir dir;
  SystemOpener o(recorder(dir, "open", 0).string(), "/nonexistent/dbus");
  const std::vector<std::string> targets = {
      "/srv/My Photos/a, b.jpg", "/srv/it's \"quoted\".jpg", "/srv/line\nbreak $(touch x) `y` ;|&.jpg",
      "https://example.invalid/?q=a b&c=\"d\"", "mailto:x@example.invalid"};
  for (const std::string& t : targets) ASSERT_TRUE(o.open(t)) << t;
  EXPECT_EQ(recorded(dir, "open"), targets);
  // One target contains $(touch x). Had a shell seen it, a file x would now lie in the working
  // directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  // A target that starts with a dash could be read as an option by the helper. It is refused
  // before the helper runs, which the unchanged log length shows.
  auto dash = o.open("-h");
  ASSERT_FALSE(dash.has_value());
  EXPECT_EQ(recorded(dir, "open").size(), targets.size());
}

TEST(SystemOpener, ReportsHelperFailures) {
  TempDir dir;
  const struct {
    int status;
    std::string meaning;
  } cases[] = {{1, ": error in command line syntax"},
               {2, ": the file does not exist"},
               {3, ": no application found to open it"},
               {4, ": the application failed to open it"},
               {9, " exited with status 9"}};
  for (const auto& c : cases) {
    // A helper name for each status, because the name is part of the expected error.
    const std::string helper = recorder(dir, "h" + std::to_string(c.status), c.status).string();
    auto r = SystemOpener(helper).open("/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), helper + c.meaning);
  }
  auto missing = SystemOpener("/nonexistent/xdg-open").open("/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(SystemOpener, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  TempDir dir;
  const std::string file = "/srv/My Photos/a, \"b\"\n%.jpg";
  SystemOpener ok(recorder(dir, "open", 0).string(), recorder(dir, "dbus", 0).string());
  ASSERT_TRUE(ok.reveal(file));
  const auto call = recorded(dir, "dbus");
  ASSERT_EQ(call.size(), 9u);
  EXPECT_EQ(call[0], "--session");
  EXPECT_EQ(call[1], "--dest=org.freedesktop.FileManager1");
  EXPECT_EQ(call[5], "/org/freedesktop/FileManager1");
  EXPECT_EQ(call[6], "org.freedesktop.FileManager1.ShowItems");
  // No comma may reach dbus-send's array syntax, which splits on it.
  EXPECT_EQ(call[7], "array:string:file:///srv/My%20Photos/a%2C%20%22b%22%0A%25.jpg");
  EXPECT_EQ(call[8], "string:");
  // The file manager answered, so the folder must not be opened as well.
  EXPECT_FALSE(fs::exists(dir / "open.args"));

  // Two ways for the bus call to fail: a helper that exits with 1 and one that does not exist.
  // Both runs share the "open" log, hence the parent folder twice below.
  for (const std::string& dbus : {recorder(dir, "nobus", 1).string(), std::string("/nonexistent/dbus-send")}) {
    SystemOpener fallback(recorder(dir, "open", 0).string(), dbus);
    ASSERT_TRUE(fallback.reveal(file));
  }
  EXPECT_EQ(recorded(dir, "open"), (std::vector<std::string>{"/srv/My Photos", "/srv/My Photos"}));
}

TEST(FileUri, EncodesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(file_uri("/a-b_c.d~e/F9"), "file:///a-b_c.d~e/F9");
  // Encoding goes byte by byte with upper-case digits, so the two-byte é becomes %C3%A9.
  EXPECT_EQ(file_uri("/\xc3\xa9 #?"), "file:///%C3%A9%20%23%3F");
}

}  // namespace
}  // namespace ardeno
