/*
 * Turns result records into JSON objects, with one to_json overload for each type, which
 * to_json_text calls before dumping the text. ojson keeps insertion order, so the order of the
 * assignments is the order of the keys in the output.
 */
#include "common/records.hpp"

namespace ardeno {

ojson to_json(const ScanSummary& r) {
  ojson j = ojson::object();
  j["source_id"] = r.source_id;
  j["total_candidates"] = r.total_candidates;
  j["scanned"] = r.scanned;
  j["added"] = r.added;
  j["duplicates"] = r.duplicates;
  j["already_in"] = r.already_in;
  j["errors"] = r.errors;
  return j;
}

ojson to_json(const ExportResult& r) {
  ojson j = ojson::object();
  j["copied"] = r.copied;
  j["failed"] = r.failed;
  return j;
}

ojson to_json(const IngestResult& r) {
  ojson j = ojson::object();
  j["copied"] = r.copied;
  j["failed"] = r.failed;
  j["dest"] = r.dest;
  j["cancelled"] = r.cancelled;
  // Set before the loop so that an empty list is sent as []; without this line the key would be
  // missing when there are no paths.
  j["paths"] = ojson::array();
  for (const auto& p : r.paths) j["paths"].push_back(p);
  return j;
}

ojson to_json(const CaptionApplyResult& r) {
  ojson j = ojson::object();
  j["written"] = r.written;
  j["indexed_only"] = r.indexed_only;
  j["failed"] = r.failed;
  return j;
}

ojson to_json(const UpdateInfo& r) {
  ojson j = ojson::object();
  j["available"] = r.available;
  j["current_version"] = r.current_version;
  j["version"] = r.version;
  j["body"] = r.body;
  return j;
}

ojson to_json(const SiteBuildResult& r) {
  ojson j = ojson::object();
  j["staging_dir"] = r.staging_dir;
  j["galleries"] = r.galleries;
  j["images"] = r.images;
  j["skipped"] = r.skipped;
  return j;
}

ojson to_json(const SitePublishResult& r) {
  ojson j = ojson::object();
  // Key texts are independent of member names: renaming a member leaves the JSON as it was, while
  // a changed key reaches the reader without any compile error.
  j["backed_up_to"] = r.backed_up_to;
  j["uploaded"] = r.uploaded;
  return j;
}

}  // namespace ardeno
