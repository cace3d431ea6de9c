/*
 * Compares the JSON of the result records with exact strings. Since the whole text is compared, a
 * renamed key, a changed key order or a dropped empty field fails the test.
 */
#include <gtest/gtest.h>

#include "common/records.hpp"
#include "ingest/ingest.hpp"
#include "captions/captions.hpp"
#include "scanner/scanner.hpp"
#include "service/service.hpp"
#include "site/build.hpp"
#include "publish/publish.hpp"

namespace ardeno {
namespace {

// The long commands' answers as the page reads them.
TEST(Records, GoldenJson) {
  EXPECT_EQ(to_json_text(scanner::ScanSummary{-3, 10, 9, 5, 2, 1, 1}),
            R"({"source_id":-3,"total_candidates":10,"scanned":9,"added":5,"duplicates":2,"already_in":1,"errors":1})");
  // The largest unsigned 64-bit value has to come out in full, neither negative nor rounded.
  EXPECT_EQ(to_json_text(ingest::ExportResult{4, 18446744073709551615ull}), R"({"copied":4,"failed":18446744073709551615})");
  // Default values are written too: empty text as "" and no paths as [].
  EXPECT_EQ(to_json_text(ingest::IngestResult{}), R"({"copied":0,"failed":0,"dest":"","cancelled":false,"paths":[]})");
  EXPECT_EQ(to_json_text(ingest::IngestResult{2, 1, "/media/Card \"A\"", true, {"/d/a.jpg", "/d/é.jpg"}}),
            R"({"copied":2,"failed":1,"dest":"/media/Card \"A\"","cancelled":true,"paths":["/d/a.jpg","/d/é.jpg"]})");
  EXPECT_EQ(to_json_text(captions::CaptionApplyResult{3, 2, 1}), R"({"written":3,"indexed_only":2,"failed":1})");
  EXPECT_EQ(to_json_text(service::UpdateInfo{false, "1.9.22", "", ""}),
            R"({"available":false,"current_version":"1.9.22","version":"","body":""})");
  // Line breaks and tabs are escaped, but < and > are left alone.
  EXPECT_EQ(to_json_text(service::UpdateInfo{true, "1.9.22", "1.10.0", "Fixes\n\t<b>"}),
            R"({"available":true,"current_version":"1.9.22","version":"1.10.0","body":"Fixes\n\t<b>"})");
  EXPECT_EQ(to_json_text(site::SiteBuildResult{"/c/site_build", 2, 40, 1}),
            R"({"staging_dir":"/c/site_build","galleries":2,"images":40,"skipped":1})");
  EXPECT_EQ(to_json_text(publish::SitePublishResult{}), R"({"backed_up_to":"","uploaded":0})");
}

}  // namespace
}  // namespace ardeno
