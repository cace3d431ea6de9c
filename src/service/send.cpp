// Sending photos: the catalogue lookups, then one multipart POST whose file parts stream the
// originals from disk.
#include <sys/stat.h>

#include "catalogue/catalogue.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "media/kinds.hpp"
#include "photos/photos.hpp"
#include "service/http_int.hpp"
#include "service/link_int.hpp"
#include "service/service.hpp"

namespace ardeno::service {

namespace {

// Turns a send request into one multipart POST and the service's reply into a JSON value or an
// error text. corvane_send gathers the stored token and, photo by photo, the path, file name and
// IPTC text, then hands the filled request to corvane_send_upload. That calls send_upload, which
// builds the form parts, posts them and reads the reply, and hides the token in whatever comes
// back. Any failed lookup or file check returns before the POST, so nothing has been sent by then.
bool blank(const std::optional<std::string>& text) { return !text || trim_unicode(*text).empty(); }

detail::FormPart text_part(std::string name, std::string value) {
  detail::FormPart p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

// The service's own words for a refused send: its `error` text, else its `message` text.
std::string refusal_text(const json& body) {
  if (!body.is_object()) return "unknown error";
  auto it = body.find("error");
  if (it == body.end()) it = body.find("message");
  if (it == body.end() || !it->is_string()) return "unknown error";
  return it->get<std::string>();
}

}  // namespace

std::string metadata_json(const std::optional<std::string>& iptc_json) {
  json iptc = json::object();
  // Text that does not parse leaves the empty object in place, so a damaged record gives
  // {"iptc":{}} and does not stop the send.
  if (iptc_json) {
    if (auto parsed = parse_json_bounded(*iptc_json)) iptc = std::move(*parsed);
  }
  json out = json::object();
  out["iptc"] = std::move(iptc);
  return out.dump();
}

std::string upload_content_type(const std::filesystem::path& original) {
  return media::mime_for_path(original).value_or("application/octet-stream");
}

namespace {

Result<json> send_upload(const CorvaneSendRequest& req, const Limits& limits) {
  std::vector<detail::FormPart> parts;
  // Room for the five optional or fixed text fields and two parts a photo: 3 photos reserve 11.
  parts.reserve(5 + 2 * req.photos.size());
  parts.push_back(text_part("subject", req.subject));
  // Message and recipients are left out when they hold only white space, while delivery_mode and
  // list_id go out whenever they are set, even as an empty text or 0.
  if (!blank(req.message)) parts.push_back(text_part("message", *req.message));
  if (req.delivery_mode) parts.push_back(text_part("delivery_mode", *req.delivery_mode));
  if (req.list_id) parts.push_back(text_part("list_id", std::to_string(*req.list_id)));
  if (!blank(req.recipients)) parts.push_back(text_part("recipients", *req.recipients));

  // Every original is checked before a byte goes out: one missing file of a hundred sends nothing.
  for (const auto& photo : req.photos) {
    if (!is_regular_file_at(photo.original)) return fail(format_text(kOriginalOffline, {path_text(photo.original)}));
    auto fd = open_regular(photo.original);
    if (!fd) return fail(format_text("read {}: {}", {path_text(photo.original), fd.error()}));
    struct stat st {};
    // The size is taken from the opened descriptor, but the part keeps only path and size: the
    // file is opened again by path when the body is sent.
    if (::fstat(fd->get(), &st) != 0) {
      return fail(format_text("read {}: {}", {path_text(photo.original), os_error_text(errno)}));
    }
    detail::FormPart file;
    file.name = "photos[]";
    file.filename = photo.filename;
    file.content_type = upload_content_type(photo.original);
    file.file = photo.original;
    file.file_size = static_cast<std::uint64_t>(st.st_size);
    parts.push_back(std::move(file));

    // Pushed straight after its photo even when there is no IPTC text, so the n-th metadata[]
    // belongs to the n-th photos[].
    detail::FormPart meta = text_part("metadata[]", metadata_json(photo.iptc_json));
    meta.filename = photo.filename + ".json";
    meta.content_type = "application/json";
    parts.push_back(std::move(meta));
  }

  auto reply = detail::http_post_form(req.base_url + "/api/v1/ardeno-send", req.token, parts, limits);
  if (!reply) {
    if (reply.error().kind == detail::HttpFailure::Build) return fail(std::move(reply.error().text));
    return fail(format_text(kUploadFailed, {reply.error().text}));
  }
  auto decoded = detail::decode_json(*reply);
  // An unreadable body becomes an object with an error text, so a 502 with an HTML page ends as
  // "502 - unreadable response".
  json body = decoded ? std::move(*decoded) : json{{"error", "unreadable response"}};
  if (reply->status >= 200 && reply->status <= 299) return body;
  return fail(std::to_string(reply->status) + " - " + refusal_text(body));
}

}  // namespace

Result<json> corvane_send_upload(const CorvaneSendRequest& req, const Limits& limits) {
  return detail::token_hidden(send_upload(req, limits), req.token);
}

Result<json> corvane_send(const SendArgs& args, const Limits& limits) {
  CorvaneSendRequest req;
  req.base_url = service_base_url();
  auto token = detail::stored_token();
  if (!token) return fail(std::string(kNotPaired));
  req.token = std::move(*token);
  req.subject = args.subject;
  req.message = args.message;
  req.delivery_mode = args.delivery_mode;
  req.list_id = args.list_id;
  req.recipients = args.recipients;
  // In the order asked, a repeated id again each time; each lookup takes the catalogue lock alone.
  for (const auto id : args.photo_ids) {
    auto path = catalogue::original_path(id);
    if (!path) return fail(std::move(path.error()));
    // The guard lives only inside the lambda, so the lock is free again before the next
    // original_path call and during the whole upload.
    Result<photos::FilenameIptc> record = [&] {
      db::Guard g = db::conn().lock();
      return photos::query_filename_iptc(*g, id);
    }();
    if (!record) return fail(std::move(record.error()));
    req.photos.push_back({std::move(*path), std::move(record->filename), std::move(record->iptc_json)});
  }
  return corvane_send_upload(req, limits);
}

}  // namespace ardeno::service
