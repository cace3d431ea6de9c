// The work of the ingest, export and folder-picker commands.
#include "bridge/bodies_int.hpp"
#include "ingest/ingest.hpp"

namespace ardeno::bridge::detail {

namespace {

// The callback captures the App by value, so it holds its own copy and does not depend on the Args
// it was made from.
EventEmit emitter(const App& app) {
  return [app](std::string_view name, const ojson& payload) { app.emit(name, payload); };
}

}  // namespace

Result<ojson> ingest_preview(const Args& a) {
  return reply_json(ingest::ingest_preview(std::filesystem::path(a.text("sourceDir"))));
}

Result<ojson> ingest_run(const Args& a) {
  // The template is read before anything is created, so an unknown one changes nothing.
  auto fields = ingest::template_fields(a.opt_i64("templateId"));
  if (!fields) return fail(fields.error());
  // Arguments are looked up by key, so the order here may differ from the table's, where files is
  // read before destRoot.
  return reply_of(
      ingest::ingest_run(emitter(a.app()), *fields, a.text("destRoot"), a.text("subfolder"), a.texts("files")));
}

// Raises the shared flag and answers null at once, without waiting for a running ingest to stop.
// Its table row is synchronous, so it needs no pool thread while ingest_run holds one.
Result<ojson> ingest_cancel(const Args&) {
  ingest::cancel_flag().store(true);
  return ojson(nullptr);
}

Result<ojson> ingest_index(const Args& a) {
  return reply_of(ingest::ingest_index(emitter(a.app()), a.texts("paths"), a.text("destRoot")));
}

Result<ojson> export_photos(const Args& a) { return reply_of(ingest::export_photos(a.text("dest"), a.ints("photoIds"))); }

Result<ojson> list_drives(const Args&) { return reply_json(ingest::list_drives()); }

Result<ojson> list_dirs(const Args& a) { return reply_of(ingest::list_dirs(a.text("path"))); }

Result<ojson> create_dir(const Args& a) { return reply_of(ingest::create_dir(a.text("parent"), a.text("name"))); }

}  // namespace ardeno::bridge::detail
