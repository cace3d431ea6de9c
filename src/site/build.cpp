/*
 * Loads the saved configuration and runs through each chosen collection: its photos come from the
 * catalogue, are matched to files on disk and exported under images/ and thumbs/. The names
 * exported are gathered per gallery folder, and only after the last gallery does a clean-up delete
 * what is not among them. Galleries, texts and portrait then become one JSON value that the
 * theme's template renders into index.html, followed by the mail script. Photos, links or a
 * portrait that cannot be used are left out, while a failing database, export write or template
 * ends the build with an error.
 */
#include "site/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "catalogue/catalogue.hpp"
#include "collections/collections.hpp"
#include "common/files.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "photos/photos.hpp"
#include "site/config.hpp"
#include "site/export_int.hpp"
#include "site/mail_script.hpp"
#include "site/template_int.hpp"
#include "site/themes_int.hpp"
#include "sources/sources.hpp"

namespace ardeno::site {

namespace fs = std::filesystem;

// These ids come from the same table that build_site_body searches, so an id listed here is one it
// accepts.
std::vector<std::string> list_site_templates() {
  std::vector<std::string> ids;
  for (const SiteTheme& t : site_themes()) ids.emplace_back(t.id);
  return ids;
}

// Works through the name one code point at a time. "Été à Paris" gives "t-paris": the leading "É"
// adds nothing to an empty slug, and "é", the spaces and "à" share one dash.
std::string gallery_slug(std::string_view name, std::int64_t collection_id) {
  std::string slug;
  const auto other = [&] {
    // A dash is added only after a letter or digit, so leading and doubled dashes never arise; a
    // trailing one is cut at the end.
    if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  };
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(char(c));
      else if (c >= 'A' && c <= 'Z') slug.push_back(char(c - 'A' + 'a'));
      else other();
      ++i;
      continue;
    }
    // The lead byte gives the length of the code point. A stray continuation byte counts as one,
    // and substr stops at the end of the name, so a cut-off sequence does no harm beyond ending
    // the loop.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::string_view cp = name.substr(i, len);
    i += len;
    // Full Unicode lower-casing turns just two code points outside ASCII into ASCII letters: the
    // Kelvin sign into "k", and the capital I with dot above into "i" followed by a combining dot.
    if (cp == "\xE2\x84\xAA") {
      slug.push_back('k');
    } else if (cp == "\xC4\xB0") {
      slug.push_back('i');
      // The combining dot acts as a separator: "İzmir" becomes "i-zmir".
      other();
    } else {
      other();
    }
  }
  // Two folders and a file name are made from the slug: a long one must still fit a name. The slug
  // is ASCII, so any byte is a character boundary.
  if (slug.size() > kMaxSlugBytes) slug.resize(kMaxSlugBytes);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // With an empty slug the gallery's folder would be images/ itself. A name with no ASCII letter
  // or digit and id 7 gives "gallery-7".
  if (slug.empty()) return "gallery-" + std::to_string(collection_id);
  return slug;
}

bool publishable_address(std::string_view url) {
  // Browsers drop leading spaces and control characters before they read the scheme.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  const std::size_t colon = url.find(':');
  // An address without a scheme, such as a bare host name, is refused too; a host with a port
  // fails below, as the host is then read as the scheme.
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// ---- clean-up -------------------------------------------------------------------------------------

namespace {

using KeptFiles = std::map<std::string, std::set<std::string>>;

// In images/ or thumbs/: a gallery folder of this build loses the files it did not keep; any other
// folder goes as a whole, links removed as links. Links, plain files at the top and folders inside a
// gallery folder stay, so nothing outside the staging folder is ever reached. Errors are ignored;
// what cannot be removed stays.
void clean_exports(const fs::path& staging, const char* folder, const KeptFiles& kept) {
  WalkOptions opts;
  // images/ or thumbs/ may itself be a link, and its target must not be walked.
  opts.follow_top = false;
  // The kept files of the top folder being walked; none while walking one that goes.
  const std::set<std::string>* gallery = nullptr;
  const auto visit = [&](const WalkEntry& e) {
    // Depth 1 holds the gallery folders. The choice made here is read by the deeper calls and by
    // leave, which relies on one folder being finished before the next begins.
    if (e.depth == 1) {
      if (e.kind != EntryKind::folder) return WalkStep::skip;
      const auto slug = kept.find(utf8_lossy(e.name));
      gallery = slug == kept.end() ? nullptr : &slug->second;
      return WalkStep::go_on;
    }
    if (gallery) {
      // unlinkat without flags removes a link itself, not what it points to.
      if (e.kind != EntryKind::folder && !gallery->contains(utf8_lossy(e.name))) ::unlinkat(e.dirfd, e.name.data(), 0);
      return WalkStep::skip;
    }
    if (e.kind != EntryKind::folder) ::unlinkat(e.dirfd, e.name.data(), 0);
    return WalkStep::go_on;
  };
  const auto leave = [&](const WalkEntry& e) {
    // A folder can only be removed once empty, hence on the way out. Folders inside a kept gallery
    // were skipped, so a depth above 1 means the whole top folder is going.
    if (e.depth > 1 || !gallery) ::unlinkat(e.dirfd, e.name.data(), AT_REMOVEDIR);
  };
  (void)walk_folder(staging / folder, opts, visit, leave);
}

// Refuses a gallery folder reached through a link: the exports would land outside the staging folder.
Status real_folders(const fs::path& staging, std::string_view slug) {
  // Both levels are checked, since a link at either would redirect the writes. lstat looks at the
  // link itself; a path that does not exist yet passes and is left to the export.
  for (const char* top : {"images", "thumbs"}) {
    for (const fs::path& p : {staging / top, staging / top / std::string(slug)}) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(path_text(p) + " is a symbolic link");
    }
  }
  return {};
}

// ---- the parts of a build -------------------------------------------------------------------------

Status write_portrait(const fs::path& source, const fs::path& assets, bool& made) {
  // Success with made still false means the portrait was unusable (unknown format, unreadable, too
  // large or not decodable), and the page goes without it. Only a failure to create the folder,
  // encode or write is an error.
  made = false;
  std::error_code ec;
  fs::create_directories(assets, ec);
  if (ec) return fail(os_error_text(ec));
  const auto format = media::format_from_extension(source);
  if (!format) return {};
  auto bytes = read_file(source, media::kDecodeLimit);
  if (!bytes) return {};
  const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  auto header = media::read_image_size(span, *format);
  // The size is read from the header, so an oversized picture is turned away before its pixels are
  // decoded. The product is taken in 64 bits so that it cannot wrap.
  if (!header || std::uint64_t(header->width) * header->height > kMaxExportPixels) return {};
  auto decoded = media::decode_image(span, *format);
  if (!decoded) return {};
  // Turned upright before it is scaled, because a quarter turn swaps width and height and the fit
  // is worked out from them.
  const media::Image upright =
      media::apply_orientation(std::move(decoded->pixels), metadata::read_exif_orientation(std::string_view(*bytes)));
  const media::Size fit = media::fit_within({upright.width, upright.height}, 900);
  const media::Image scaled = media::filter_resample(upright, fit.width, fit.height, media::ResampleFilter::Lanczos3);
  auto jpeg = media::encode_jpeg(scaled, 85);
  if (!jpeg) return fail(jpeg.error());
  if (auto ok = replace_file(assets / "portrait.jpg", *jpeg); !ok) return ok;
  made = true;
  return {};
}

std::vector<std::string> paragraphs_of(std::string_view about) {
  std::string text;
  text.reserve(about.size());
  for (std::size_t i = 0; i < about.size(); ++i) {
    // Only the "\r" of a "\r\n" pair is dropped, so that a blank line typed with Windows line ends
    // is found as "\n\n" below.
    if (about[i] == '\r' && i + 1 < about.size() && about[i + 1] == '\n') continue;
    text.push_back(about[i]);
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  // "A\n\n\n\nB" is cut at 1 and at 3; the empty piece between is dropped, leaving "A" and "B". A
  // single line break stays inside its paragraph. Text ending in "\n\n" makes one last pass with
  // an empty piece.
  while (at <= text.size()) {
    const std::size_t cut = text.find("\n\n", at);
    const std::string_view piece =
        trim_unicode(std::string_view(text).substr(at, cut == std::string::npos ? std::string::npos : cut - at));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string::npos) break;
    at = cut + 2;
  }
  return out;
}

// Blanks go first, so that a slash standing before trailing spaces is still found and removed.
std::string site_url_of(std::string_view url) {
  std::string_view u = trim_unicode(url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return std::string(u);
}

std::string current_year() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y", &local);
  return buf;
}

// The file of each listed photo as its own bytes (names that are not UTF-8 keep them).
Result<std::unordered_map<std::int64_t, std::string>> relative_bytes_of(std::int64_t collection_id) {
  std::unordered_map<std::int64_t, std::string> out;
  // The lock is held until the last row is read and released on return, before any photo file is
  // touched.
  db::Guard g = db::conn().lock();
  auto st = g->prepare(
      "SELECT p.id, COALESCE(p.relative_path_bytes, p.relative_path) FROM photos p "
      "JOIN collection_photos c ON c.photo_id = p.id WHERE c.collection_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, collection_id);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    // A step that succeeds without a row marks the end of the result.
    if (!*row) break;
    out.emplace(st->int64(0), st->bytes(1));
  }
  return out;
}

// Gives nothing when the photo's source is not listed or its file is not there now, for instance
// on a drive that is not connected; the caller counts such photos as skipped.
std::optional<SiteExportItem> gallery_item(const photos::Photo& p,
                                           const std::unordered_map<std::int64_t, std::string>& roots,
                                           const std::unordered_map<std::int64_t, std::string>& rel_bytes) {
  const auto root = roots.find(p.source_id);
  if (root == roots.end()) return std::nullopt;
  const auto rel = rel_bytes.find(p.id);
  // The stored bytes are preferred, as a name that is not UTF-8 would not match the file on disk
  // in its text form.
  fs::path path = catalogue::join_original(root->second, rel != rel_bytes.end() ? rel->second : p.relative_path);
  if (!is_regular_file_at(path)) return std::nullopt;
  return SiteExportItem{std::move(path), p.sha256, caption_of(p.iptc_json), p.is_360};
}

}  // namespace

Result<SiteBuildResult> build_site_body(const EventEmit& emit) {
  const auto say = [&](const std::string& line) { emit_site_progress(emit, "build", line); };

  auto cfg = load_site_config();
  if (!cfg) return fail(cfg.error());
  if (cfg->collection_ids.empty()) return fail(std::string(kNoCollections));
  auto dir = db::catalogue_dir();
  if (!dir) return fail(dir.error());
  const fs::path staging = *dir / "site_build";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(os_error_text(ec));
  // The old page and assets go first, so a build that fails midway does not leave the previous
  // page beside new exports. images/ and thumbs/ stay, because their files can be reused.
  fs::remove(staging / "index.html", ec);
  fs::remove_all(staging / "assets", ec);
  say("Preparing staging folder...");

  auto sources = sources::list_sources();
  if (!sources) return fail(sources.error());
  auto collections = collections::list_collections();
  if (!collections) return fail(collections.error());
  std::unordered_map<std::int64_t, std::string> roots;
  for (const sources::Source& s : *sources) roots.emplace(s.id, s.root_path);

  SiteBuildResult result;
  result.staging_dir = path_text(staging);
  // One counter serves all galleries, so its progress carries on from one to the next.
  ExportCounter counter;
  counter.progress = say;
  KeptFiles kept;
  nlohmann::json galleries = nlohmann::json::array();
  for (std::int64_t id : cfg->collection_ids) {
    const auto c = std::find_if(collections->begin(), collections->end(),
                                [&](const collections::Collection& x) { return x.id == id; });
    // A configured collection that is no longer in the catalogue is passed over without an error.
    if (c == collections->end()) continue;
    const std::string slug = gallery_slug(c->name, c->id);
    say("Exporting collection \"" + c->name + "\"...");
    photos::PhotoFilter filter;
    filter.collection_id = c->id;
    auto photos = photos::query_photos(filter, "date-desc", 100000, 0);
    if (!photos) return fail(photos.error());
    if (c->cover_photo_id) {
      const auto cover = std::find_if(photos->begin(), photos->end(),
                                      [&](const photos::Photo& p) { return p.id == *c->cover_photo_id; });
      // Moves the cover to the front and keeps the order of the rest: a, b, cover, d becomes
      // cover, a, b, d. A cover that is not among the photos changes nothing.
      if (cover != photos->end()) std::rotate(photos->begin(), cover, cover + 1);
    }
    auto rel = relative_bytes_of(c->id);
    if (!rel) return fail(rel.error());
    std::vector<SiteExportItem> items;
    for (const photos::Photo& p : *photos)
      if (auto item = gallery_item(p, roots, *rel)) items.push_back(std::move(*item));

    // A gallery whose files cannot be written would be published empty: that ends the build instead.
    if (auto safe = real_folders(staging, slug); !safe) return fail(safe.error());
    std::vector<std::optional<SitePhoto>> exported = export_gallery(items, staging, slug, counter);
    if (auto written = counter.write_failure(); !written.empty()) return fail(std::move(written));
    // Creates the entry even when no photo gets exported, so the folder counts as a gallery of
    // this build. Collections whose names give the same slug add to one set and do not lose each
    // other's files.
    auto& names = kept[slug];
    nlohmann::json list = nlohmann::json::array();
    for (const auto& photo : exported) {
      if (!photo) {
        ++result.skipped;
        continue;
      }
      // Only the file name is kept: "images/paris/x.jpg" gives "x.jpg". The same set is used to
      // clean thumbs/, so a thumbnail must bear the name of its display copy.
      names.insert(photo->src.substr(photo->src.rfind('/') + 1));
      list.push_back(to_json(*photo));
      ++result.images;
    }
    // Adds the photos that never reached the export. With 10 photos, 8 items and 1 failed export,
    // skipped grows by 1 + 2 = 3 and images by 7.
    result.skipped += photos->size() - items.size();
    galleries.push_back({{"name", c->name}, {"slug", slug}, {"photos", std::move(list)}, {"cover_focus", c->cover_focus}});
    ++result.galleries;
  }

  // Must wait until the loop is done: before that, kept lacks the later galleries and their
  // reusable files would be deleted.
  clean_exports(staging, "images", kept);
  clean_exports(staging, "thumbs", kept);

  std::string portrait_url;
  if (!cfg->portrait_path.empty() && is_regular_file_at(cfg->portrait_path)) {
    bool made = false;
    if (auto ok = write_portrait(cfg->portrait_path, staging / "assets", made); !ok) return fail(ok.error());
    if (made) portrait_url = "assets/portrait.jpg";
  }

  say("Rendering template...");
  const auto themes = site_themes();
  // The iterator points into themes, which therefore has to outlive the parsing of theme->text.
  const auto theme = std::find_if(themes.begin(), themes.end(), [&](const SiteTheme& t) { return t.id == cfg->template_id; });
  if (theme == themes.end()) return fail(std::string(kUnknownTemplate));
  auto tpl = Template::parse("site.html", theme->text);
  if (!tpl) return fail(tpl.error());
  // Only the owner's web and mail addresses become links: a "javascript:" or "data:" address typed
  // into the form would run in every visitor's browser.
  const auto left_out = [&](const std::string& what, const std::string& url) {
    say(format_text("Left out {} \"{}\": only http, https and mailto addresses are published.", {what, url}));
  };
  nlohmann::json socials = nlohmann::json::array();
  for (const Social& s : cfg->socials) {
    if (!publishable_address(s.url)) {
      left_out("the link " + s.name, s.url);
      continue;
    }
    socials.push_back({{"name", s.name}, {"url", s.url}, {"icon", s.icon}});
  }
  // A working copy: clearing its address affects the page and the mail script of this build, not
  // the saved configuration.
  SiteConfig script_cfg = *cfg;
  // An empty address is allowed and passes without a notice; only one that was typed and refused
  // is reported.
  if (!trim_unicode(cfg->site_url).empty() && !publishable_address(cfg->site_url)) {
    left_out("the website address", cfg->site_url);
    script_cfg.site_url.clear();
  }
  // socials and galleries are moved in here and must not be used afterwards.
  const nlohmann::json context = {
      {"site_title", cfg->site_title},
      {"site_url", site_url_of(script_cfg.site_url)},
      {"tagline", cfg->tagline},
      {"photographer_name", cfg->photographer_name},
      {"year", current_year()},
      {"about_text", cfg->about_text},
      {"about_paragraphs", paragraphs_of(cfg->about_text)},
      {"portrait_url", portrait_url},
      {"contact_email", cfg->contact_email},
      {"contact_phone", cfg->contact_phone},
      {"socials", std::move(socials)},
      {"galleries", std::move(galleries)},
      {"accent_color", cfg->accent_color},
      {"font_heading", cfg->font_heading},
      {"font_body", cfg->font_body},
      {"show_captions", cfg->show_captions},
      {"watermark_text", cfg->watermark_text},
  };
  auto html = tpl->render(context);
  if (!html) return fail(html.error());
  // Written only once rendering has succeeded, so a template error leaves no half-made page.
  if (auto ok = replace_file(staging / "index.html", *html); !ok) return fail(ok.error());
  if (auto ok = replace_file(staging / kMailScriptName, mail_script(script_cfg)); !ok) return fail(ok.error());
  say("Build complete.");
  return result;
}

Result<SiteBuildResult> build_site(const EventEmit& emit) {
  // The guard needs a name: it has to live until build_site_body has returned, and a temporary
  // would give the flag back at once.
  auto busy = BusyGuard::acquire();
  if (!busy) return fail(busy.error());
  return build_site_body(emit);
}

ojson to_json(const SiteBuildResult& r) {
  ojson j = ojson::object();
  j["staging_dir"] = r.staging_dir;
  j["galleries"] = r.galleries;
  j["images"] = r.images;
  j["skipped"] = r.skipped;
  return j;
}

}  // namespace ardeno::site
