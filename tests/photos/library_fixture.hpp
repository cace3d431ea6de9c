// A small library that covers every filter and sort of the photo list: two sources, eight photos
// (one hidden), one collection. The comments give what each photo is there to show.
#pragma once

#include <string>

#include "db/db.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::testing {

inline void exec_sql(const std::string& sql) {
  db::Guard g = db::conn().lock();
  auto r = g->exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
}

class LibraryTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // Labels differ in case so byte order (A < b) shows in the tie-breaks.
    exec_sql("INSERT INTO sources (id, label, root_path) VALUES (1, 'b-source', '/pictures/b'), "
             "(2, 'A-source', '/pictures/a')");
    // id, source, path, filename, set, size, taken_at, file_created, imported_at, iptc, video, rating,
    // colour, 360, hidden
    exec_sql(R"sql(INSERT INTO photos (id, sha256, source_id, relative_path, filename, set_name, size_bytes,
        taken_at, file_created, imported_at, iptc_json, is_video, rating, color_label, is_360, hidden) VALUES
      (1, 'h1', 1, 'Beta/a.jpg',   'a.jpg',      'Beta',  100, '2024-03-01 10:00:00', NULL, '2024-06-01 00:00:00', '{"caption":"50% off"}', 0, 3, 'red',   0, 0),
      (2, 'h2', 1, 'alpha/b_c.JPG','b_c.JPG',    'alpha', NULL, NULL, '2024-02-01 08:00:00', '2024-05-05 00:00:00', NULL,               0, 5, 'Red',   0, 0),
      (3, 'h3', 1, 'clip50.mp4',   'clip50.mp4', NULL,    300, NULL, NULL, '2024-01-15 00:00:00', NULL,                                   1, 0, NULL,    0, 0),
      (4, 'h4', 2, 'x/bxc.jpg',    'bxc.jpg',    'x',     50, '2024-02-29 23:59:59', NULL, '2024-06-01 00:00:00', '{"headline":"Harbour"}', 0, 1, '',  1, 0),
      (5, 'h5', 2, 'x/50%.jpg',    '50%.jpg',    'x',     200, '2023-12-31 12:00:00', NULL, '2024-06-01 00:00:00', NULL,                  0, 3, 'green', 0, 0),
      (6, 'h6', 2, 'x/a\b.jpg',    'a\b.jpg',    'x',     150, '2024-03-02 09:00:00', NULL, '2024-06-01 00:00:00', '{"city":"Zoë"}',      0, 2, NULL,    1, 0),
      (7, 'h7', 2, 'y.jpg',        'y.jpg',      '',      NULL, NULL, NULL, '2024-06-02 00:00:00', NULL,                                  0, 0, NULL,    0, 0),
      (8, 'h8', 1, 'Beta/it''s.jpg','it''s.jpg', 'Beta',  120, '2024-03-01 10:00:00', NULL, '2024-06-01 00:00:00', '{"headline":"x'' OR 1=1 --"}', 0, 3, 'RED', 0, 1)
    )sql");
    exec_sql("INSERT INTO collections (id, name) VALUES (1, 'Picks')");
    exec_sql("INSERT INTO collection_photos (collection_id, photo_id) VALUES (1, 1), (1, 4), (1, 5), (1, 8)");
  }
};

}  // namespace ardeno::testing
