/*
 * Table-driven checks of how media paths are classified and mapped to MIME types. The first test
 * puts each path through four predicates, so one row shows how acceptance and kind relate for the
 * same name. The second starts from bare extensions, builds file names in two letter cases, and
 * checks both acceptance and the MIME lookup. The tests share no state, and each carries its own
 * table.
 */
#include <gtest/gtest.h>

#include "media/kinds.hpp"

namespace ardeno {
namespace {

TEST(MediaKinds, SupportedByExtensionAndName) {
  // The flags are independent: supported also depends on the file name, while the other three
  // follow the extension alone. Thus "._IMG_0001.CR2" is raw yet unsupported, and "x.insp" is
  // supported with no other flag set. The "\xC4\xB0nsp" row holds a dotted capital I, which
  // Unicode lowercasing could turn into an i and so wrongly match insp.
  struct Case {
    const char* path;
    bool supported, raw, video, pdf;
  } cases[] = {
      {"/p/IMG_0001.JPG", true, false, false, false},
      {"a.JpEg", true, false, false, false},
      {"clip.MOV", true, false, true, false},
      {"a.jpg.txt", false, false, false, false},
      {"archive.tar.jpg", true, false, false, false},
      {".hidden.jpg", false, false, false, false},
      {"._IMG_0001.JPG", false, false, false, false},
      {"._IMG_0001.CR2", false, true, false, false},  // refused name, still classified by extension
      {".x.mp4", false, false, true, false},
      {".y.pdf", false, false, false, true},
      {".jpg", false, false, false, false},  // only a leading dot: no extension
      {"photo.", false, false, false, false},
      {"Thumbs.db", false, false, false, false},
      {"THUMBS.DB", false, false, false, false},
      {"Desktop.INI", false, false, false, false},
      {"thumbs.db.jpg", true, false, false, false},
      {"x.tif", false, false, false, false},
      {"x.tiff", false, false, false, false},
      {"x.gif", false, false, false, false},
      {"x.bmp", false, false, false, false},
      {"x.crw", false, false, false, false},
      {"x.mkv", false, false, false, false},
      {"x.mts", false, false, false, false},
      {"x.srf", true, true, false, false},
      {"x.3FR", true, true, false, false},
      {"x.insv", true, false, true, false},
      {"x.insp", true, false, false, false},
      {"doc.PDF", true, false, false, true},
      {"/home/u/.cache/a.jpg", true, false, false, false},  // only the final component counts
      {"/home/u/dir.jpg/", true, false, false, false},      // trailing slash: the name is dir.jpg
      {"/home/u/..", false, false, false, false},
      {"", false, false, false, false},
      {"x.j\xC3\xA9g", false, false, false, false},
      {"\xFF\xFE.jpg", true, false, false, false},  // name not valid text: refusal tests skipped
      {"x.JP\xFF", false, false, false, false},     // extension not valid text matches nothing
      {"x. jpg", false, false, false, false},       // no trimming
      {"x.\xC4\xB0nsp", false, false, false, false},  // no Unicode case folding
  };
  // EXPECT failures do not stop the loop, so one run reports every wrong row, with its path to
  // identify it.
  for (const auto& c : cases) {
    EXPECT_EQ(media::is_supported_media(c.path), c.supported) << c.path;
    EXPECT_EQ(media::is_raw_file(c.path), c.raw) << c.path;
    EXPECT_EQ(media::is_video_file(c.path), c.video) << c.path;
    EXPECT_EQ(media::is_pdf_file(c.path), c.pdf) << c.path;
  }
}

TEST(MediaKinds, AllTwentyNineExtensionsAndTheirMediaTypes) {
  struct Case {
    const char* ext;
    // A null entry still requires the extension to be supported; only the MIME lookup must come
    // back empty.
    const char* mime;  // nullptr: no entry
  } cases[] = {
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},          {"png", "image/png"},
      {"webp", "image/webp"},         {"heic", "image/heic"},          {"heif", "image/heif"},
      {"insp", nullptr},              {"cr2", "image/x-canon-cr2"},    {"cr3", "image/x-canon-cr3"},
      {"nef", "image/x-nikon-nef"},   {"nrw", "image/x-nikon-nrw"},    {"arw", "image/x-sony-arw"},
      {"srf", "text/plain"},          {"sr2", "image/x-sony-sr2"},     {"raf", "image/x-fuji-raf"},
      {"orf", "image/x-olympus-orf"}, {"rw2", "image/x-panasonic-rw2"}, {"dng", "image/x-adobe-dng"},
      {"pef", "image/x-pentax-pef"},  {"3fr", nullptr},                {"iiq", nullptr},
      {"x3f", "image/x-sigma-x3f"},   {"srw", nullptr},                {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},     {"m4v", "video/x-m4v"},          {"avi", "video/x-msvideo"},
      {"insv", nullptr},              {"pdf", "application/pdf"},
  };
  // Adding or dropping a row breaks the build until this count changes too. It guards only this
  // table, not the set the library accepts.
  static_assert(std::size(cases) == 29);
  for (const auto& c : cases) {
    const std::string upper_name = "FILE." + [&] {
      std::string u = c.ext;
      // toupper is undefined for negative values other than EOF, hence the unsigned char cast.
      // Digits pass through unchanged, so "3fr" becomes "3FR".
      for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    }();
    EXPECT_TRUE(media::is_supported_media(std::string("f.") + c.ext)) << c.ext;
    EXPECT_TRUE(media::is_supported_media(upper_name)) << upper_name;
    // Looking up the upper-case name against lower-case table rows also proves that the MIME
    // lookup ignores case.
    const auto mime = media::mime_for_path(upper_name);
    if (c.mime) {
      // Comparing whole optionals makes a missing result an ordinary test failure, with no
      // dereference of an empty value.
      EXPECT_EQ(mime, std::optional<std::string>(c.mime)) << c.ext;
    } else {
      EXPECT_FALSE(mime.has_value()) << c.ext;
    }
  }
  // Having a MIME type does not imply support: "x.tiff" is refused in the first test, yet TIFF
  // resolves here.
  EXPECT_EQ(media::mime_for_path("scan.TIFF"), std::optional<std::string>("image/tiff"));
  EXPECT_FALSE(media::mime_for_path("noext").has_value());
  EXPECT_FALSE(media::mime_for_path("x.unknownext").has_value());
}

}  // namespace
}  // namespace ardeno
