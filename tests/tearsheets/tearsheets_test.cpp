/*
 * Checks the tearsheet calls against a real SQLite catalogue: creating with an attachment,
 * updating, linking, listing and deleting. A fixture test starts from a fresh catalogue, acts
 * through the tearsheet calls, then reads the outcome back through the list, raw SQL or the stored
 * files. Raw SQL also plants states that are hard to reach otherwise, such as edited file paths,
 * old dates, and triggers that refuse or delete a row halfway through an update. Source files live
 * in a second temporary folder, apart from the catalogue that receives the copies.
 */
#include "tearsheets/tearsheets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "common/text.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::tearsheets {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueTest;
using testing::TempDir;

// The helpers that use SQL directly hold the connection lock only for their own body, so a test
// can mix them freely with the tearsheet calls.
class TearsheetsTest : public CatalogueTest {
 protected:
  // The returned id means something only after an INSERT; callers that run an UPDATE, DELETE or
  // trigger statement ignore it.
  std::int64_t exec_id(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto r = g->exec(sql);
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sql;
    return g->last_insert_rowid();
  }
  // The first call makes the one source that later photos share. The name is pasted into the SQL,
  // so it must not hold a single quote.
  std::int64_t add_photo(const std::string& name) {
    if (source_ == 0) source_ = exec_id("INSERT INTO sources (label, root_path) VALUES ('s', '/photos')");
    return exec_id("INSERT INTO photos (sha256, source_id, relative_path, filename) VALUES ('sha-" + name + "', " +
                   std::to_string(source_) + ", '" + name + "', '" + name + "')");
  }
  // The query must give a row; nullopt means that its first column is NULL. Numbers come back as
  // text too, so a count is compared with "0" and not 0.
  std::optional<std::string> text(const std::string& sql) {
    db::Guard g = db::conn().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->opt_text(0);
  }
  // A failure is recorded and gives id 0, and the test runs on.
  std::int64_t create(const std::string& title, std::optional<std::string> attach = std::nullopt) {
    NewTearsheet t;
    t.kind = "print";
    t.title = title;
    t.attach_path = std::move(attach);
    auto id = tearsheet_create(t);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or(0);
  }
  // Reads through tearsheet_list, so the fields worked out for the list, such as linked and
  // has_file, are tested as well. An unknown id records a failure and gives an empty Tearsheet.
  Tearsheet listed(std::int64_t id) {
    auto all = tearsheet_list();
    EXPECT_TRUE(all.has_value()) << all.error();
    for (const Tearsheet& t : *all)
      if (t.id == id) return t;
    ADD_FAILURE() << "no tearsheet " << id;
    return {};
  }
  // 0 stands for "no source yet", since SQLite hands out row ids from 1.
  std::int64_t source_ = 0;
  TempDir files_;
};

// Works on the path text alone, so none of these files exist. A name without a dot counts as pdf,
// and a dot in a folder name does not help it: /in/dir.v2/file gives pdf. A trailing dot gives an
// empty extension, not the pdf default.
TEST(TearsheetAttachment, ExtensionTable) {
  const struct {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/in/scan.PDF", "pdf"},         {"/in/page.Jpeg", "jpeg"},        {"/in/noext", "pdf"},
      {"/in/ends-in-dot.", ""},        {"/in/.pdf", "pdf"},              {"/in/.hidden.PNG", "png"},
      {"/in/dir.v2/file", "pdf"},      {"/in/archive.tar.GZ", "gz"},     {"rel.Webp", "webp"},
      {"/in/Ünï.ÉXT", "Éxt"},  // only A to Z are lowered
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_extension(c.path), c.ext) << c.path;
}

TEST_F(TearsheetsTest, CreateStoresCurrencyAndCopiesTheAttachment) {
  NewTearsheet t;
  t.kind = "online";
  t.title = "";
  t.fee = 120;
  t.publication = "Daily";
  auto plain = tearsheet_create(t);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Unset and empty differ: the first tearsheet gets GBP by default, while this one keeps its
  // empty currency.
  t.currency = "";
  auto empty_currency = tearsheet_create(t);
  ASSERT_TRUE(empty_currency.has_value());

  const Tearsheet a = listed(*plain);
  EXPECT_EQ(a.currency, "GBP");
  EXPECT_EQ(a.status, "unpaid");
  EXPECT_EQ(a.title, "");
  EXPECT_FALSE(a.has_file);
  EXPECT_EQ(listed(*empty_currency).currency, "");
  // Comparing the whole text pins the key order, null for absent values, the fee 120 written as
  // 120.0, and that the stored path is not given out, only has_file.
  EXPECT_EQ(to_json(a).dump(),
            "{\"currency\":\"GBP\",\"fee\":120.0,\"has_file\":false,\"id\":" + std::to_string(a.id) +
                ",\"kind\":\"online\",\"linked\":0,\"notes\":null,\"paid_at\":null,\"publication\":\"Daily\","
                "\"published_at\":null,\"status\":\"unpaid\",\"title\":\"\",\"url\":null}");

  // The capitals, comma and quotes show that nothing of the source name is kept but its lowered
  // extension: after the two rows above, this one is stored as ts-3.pdf.
  testing::write_bytes(files_ / "In Print, \"May\".PDF", "%PDF-1.4 body");
  const std::int64_t id = create("with file", (files_ / "In Print, \"May\".PDF").string());
  const fs::path stored = catalogue() / "tearsheets" / ("ts-" + std::to_string(id) + ".pdf");
  EXPECT_EQ(testing::read_bytes(stored), "%PDF-1.4 body");
  EXPECT_EQ(text("SELECT file_path FROM tearsheets WHERE id = " + std::to_string(id)), stored.string());
  EXPECT_TRUE(listed(id).has_file);
}

// The tearsheets folder may hold files no record of this catalogue names (another catalogue's,
// left by a move of an older version): an attachment never replaces one, and a delete removes only
// the file its own record names.
TEST_F(TearsheetsTest, AnAttachmentTakesAFreeNameAndItsDeleteRemovesOnlyThatFile) {
  const fs::path folder = catalogue() / "tearsheets";
  testing::write_bytes(folder / "ts-1.pdf", "theirs");
  testing::write_bytes(folder / "ts-1 (1).pdf", "theirs too");
  testing::write_bytes(files_ / "page.pdf", "%PDF ours");
  const std::int64_t id = create("ours", (files_ / "page.pdf").string());
  // The planted names collide only if the new row has id 1. Then ts-1.pdf and "ts-1 (1).pdf" are
  // both taken, and the copy goes to "ts-1 (2).pdf".
  ASSERT_EQ(id, 1);
  const fs::path stored = folder / "ts-1 (2).pdf";
  EXPECT_EQ(testing::read_bytes(stored), "%PDF ours");
  // The record must hold the name really used, because the delete below has nothing else to tell
  // our file from the other two.
  EXPECT_EQ(text("SELECT file_path FROM tearsheets WHERE id = 1"), stored.string());
  EXPECT_EQ(testing::read_bytes(folder / "ts-1.pdf"), "theirs");
  EXPECT_EQ(testing::read_bytes(folder / "ts-1 (1).pdf"), "theirs too");

  ASSERT_TRUE(tearsheet_delete(id));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(testing::read_bytes(folder / "ts-1.pdf"), "theirs");
  EXPECT_EQ(testing::read_bytes(folder / "ts-1 (1).pdf"), "theirs too");
}

// An error from tearsheet_create does not mean that nothing was saved: the row stays when the copy
// fails.
TEST_F(TearsheetsTest, FailedAttachmentKeepsTheRowWithoutFile) {
  NewTearsheet t;
  t.kind = "print";
  t.title = "missing";
  t.attach_path = (files_ / "gone.pdf").string();
  auto r = tearsheet_create(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "copy attachment: " + os_error_text(ENOENT));

  // A FIFO is refused without being opened for a read that would never end.
  ASSERT_EQ(::mkfifo((files_ / "pipe.pdf").c_str(), 0600), 0);
  t.title = "fifo";
  t.attach_path = (files_ / "pipe.pdf").string();
  r = tearsheet_create(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "copy attachment: not a regular file");

  // One row from each failed call, both without a file.
  auto all = tearsheet_list();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  for (const Tearsheet& s : *all) EXPECT_FALSE(s.has_file) << s.title;
}

// With the exact status "paid", the date is the one given, else the stored one, else today. Any
// other status clears it, even when a date is given. Without a status, a given date is simply
// stored.
TEST_F(TearsheetsTest, PaidStatusCases) {
  // SQLite's date('now') is in UTC, so today is asked of the database and not of the local clock.
  const std::string today = *text("SELECT date('now')");
  const struct {
    const char* name;
    std::optional<std::string> stored_paid_at;
    std::optional<std::string> status;
    std::optional<std::string> paid_at;
    std::string want_status;
    std::optional<std::string> want_paid_at;
  } cases[] = {
      {"paid without date stamps today", std::nullopt, "paid", std::nullopt, "paid", today},
      {"paid keeps a stored date", "2020-01-01", "paid", std::nullopt, "paid", "2020-01-01"},
      {"paid with a date takes it", "2020-01-01", "paid", "2024-05-01", "paid", "2024-05-01"},
      {"capital Paid is another status", "2020-01-01", "Paid", std::nullopt, "Paid", std::nullopt},
      {"other status ignores the date", "2020-01-01", "invoiced", "2024-05-01", "invoiced", std::nullopt},
      {"date alone keeps the status", std::nullopt, std::nullopt, "2023-03-03", "unpaid", "2023-03-03"},
      {"neither changes nothing", "2021-02-02", std::nullopt, std::nullopt, "unpaid", "2021-02-02"},
  };
  for (const auto& c : cases) {
    const std::int64_t id = create(c.name);
    // Planted by SQL to stay clear of the rules under test. The status remains "unpaid" from the
    // creation, which is why the last case expects "unpaid" beside a date.
    if (c.stored_paid_at) exec_id("UPDATE tearsheets SET paid_at = '" + *c.stored_paid_at + "' WHERE id = " + std::to_string(id));
    TearsheetChanges ch;
    ch.status = c.status;
    ch.paid_at = c.paid_at;
    ASSERT_TRUE(tearsheet_update(id, ch)) << c.name;
    const Tearsheet t = listed(id);
    EXPECT_EQ(t.status, c.want_status) << c.name;
    EXPECT_EQ(t.paid_at, c.want_paid_at) << c.name;
  }
  // Paid twice: the first date stays.
  const std::int64_t id = create("twice");
  TearsheetChanges paid;
  paid.status = "paid";
  ASSERT_TRUE(tearsheet_update(id, paid));
  // Both updates would stamp the same day, so the stored date is moved to 1999 to tell a kept date
  // from a new stamp.
  exec_id("UPDATE tearsheets SET paid_at = '1999-09-09' WHERE id = " + std::to_string(id));
  ASSERT_TRUE(tearsheet_update(id, paid));
  EXPECT_EQ(listed(id).paid_at, "1999-09-09");
}

TEST_F(TearsheetsTest, UpdateWritesGivenFieldsInOrderAndStopsAtFailure) {
  NewTearsheet t;
  t.kind = "print";
  t.title = "old";
  t.fee = 50;
  t.url = "http://old";
  const std::int64_t id = tearsheet_create(t).value();

  TearsheetChanges fee_only;
  fee_only.fee = 75.5;
  ASSERT_TRUE(tearsheet_update(id, fee_only));
  TearsheetChanges nothing;  // absent fields leave the stored values
  ASSERT_TRUE(tearsheet_update(id, nothing));
  TearsheetChanges texts;
  texts.currency = "USD";
  // Empty text is a value to store, so notes becomes "" and not NULL.
  texts.notes = "";
  ASSERT_TRUE(tearsheet_update(id, texts));
  Tearsheet s = listed(id);
  EXPECT_EQ(s.fee, 75.5);
  EXPECT_EQ(s.currency, "USD");
  EXPECT_EQ(s.notes, "");
  EXPECT_EQ(s.title, "old");
  EXPECT_EQ(s.url, "http://old");

  // Fires only for a statement that sets publication, so the update fails partway and shows which
  // fields were written before it.
  exec_id("CREATE TRIGGER no_pub BEFORE UPDATE OF publication ON tearsheets BEGIN SELECT RAISE(ABORT, 'publication refused'); END");
  TearsheetChanges many;
  many.status = "invoiced";
  many.fee = 99;
  many.title = "new";
  many.publication = "Weekly";
  many.url = "http://new";
  auto r = tearsheet_update(id, many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "publication refused");
  // Nothing is rolled back: status, fee and title come before publication and stay saved, while
  // url comes after it and keeps its old value.
  s = listed(id);
  EXPECT_EQ(s.status, "invoiced");
  EXPECT_EQ(s.fee, 99);
  EXPECT_EQ(s.title, "new");
  EXPECT_EQ(s.publication, std::nullopt);
  EXPECT_EQ(s.url, "http://old");

  // No such tearsheet, also with nothing to change: no save.
  EXPECT_EQ(tearsheet_update(4040, many), fail(std::string(kTearsheetNotFound)));
  EXPECT_EQ(tearsheet_update(4040, TearsheetChanges{}), fail(std::string(kTearsheetNotFound)));
  // One deleted by another program after the first statement: the rest is not answered as saved.
  exec_id("DROP TRIGGER no_pub");
  // The fee statement now removes the row, so a later one matches nothing. SQL does not treat that
  // as an error, so the update has to notice it by itself.
  exec_id("CREATE TRIGGER gone_after_fee AFTER UPDATE OF fee ON tearsheets BEGIN DELETE FROM tearsheets WHERE id = "
          "NEW.id; END");
  EXPECT_EQ(tearsheet_update(id, many), fail(std::string(kTearsheetNotFound)));
}

TEST_F(TearsheetsTest, LinksAndItems) {
  const std::int64_t ts = create("t");
  const std::int64_t p1 = add_photo("a.jpg"), p2 = add_photo("b.jpg"), p3 = add_photo("c.jpg");

  // A photo is linked once per tearsheet, whether it is repeated within one call or across calls.
  ASSERT_TRUE(tearsheet_link_photos(ts, std::vector<std::int64_t>{p1, p1}));
  ASSERT_TRUE(tearsheet_link_photos(ts, std::vector<std::int64_t>{p1}));
  // Ids are linked in order up to the first failure: p2 stays linked, 9999 breaks the foreign key,
  // and p3 is not reached.
  auto bad = tearsheet_link_photos(ts, std::vector<std::int64_t>{p2, 9999, p3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(tearsheet_link_photos(777, std::vector<std::int64_t>{p3}).has_value());
  // Unlike photos, the same address may be added twice and makes two items.
  ASSERT_TRUE(tearsheet_add_image_url(ts, "https://example.invalid/x.jpg"));
  ASSERT_TRUE(tearsheet_add_image_url(ts, "https://example.invalid/x.jpg"));
  auto no_ts = tearsheet_add_image_url(777, "u");
  ASSERT_FALSE(no_ts.has_value());
  EXPECT_EQ(no_ts.error(), "FOREIGN KEY constraint failed");
  exec_id("DELETE FROM photos WHERE id = " + std::to_string(p2));

  auto items = tearsheet_items(ts);
  ASSERT_TRUE(items.has_value()) << items.error();
  // One link for p1, one for p2, and two addresses.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].photo_id, p1);
  EXPECT_EQ((*items)[0].filename, "a.jpg");
  EXPECT_EQ((*items)[0].sha256, "sha-a.jpg");
  EXPECT_EQ(to_json((*items)[1]).dump(),
            "{\"filename\":null,\"id\":" + std::to_string((*items)[1].id) +
                ",\"image_url\":null,\"photo_id\":null,\"sha256\":null}");  // its photo left the catalogue
  EXPECT_EQ((*items)[2].image_url, "https://example.invalid/x.jpg");
  EXPECT_FALSE((*items)[2].filename.has_value());
  EXPECT_LT((*items)[2].id, (*items)[3].id);
  // The count covers addresses and the link whose photo is gone, not just photos still present.
  EXPECT_EQ(listed(ts).linked, 4);

  // Takes the id of the item, not of the photo. An unknown id, as on the next line, still
  // succeeds.
  ASSERT_TRUE(tearsheet_unlink((*items)[0].id));
  ASSERT_TRUE(tearsheet_unlink(123456));
  EXPECT_EQ(listed(ts).linked, 3);
  EXPECT_EQ(tearsheet_items(999).value().size(), 0u);
}

// The sort key is published_at, or created_at when that is NULL, compared as text from largest to
// smallest. So b leads with 2024-07-01, a and e tie on 2024-06-01, c follows with 2024-05-01, and
// d comes last despite its 2030 creation. The tie goes to the higher id, so e precedes a.
TEST_F(TearsheetsTest, ListIsNewestFirstByPublicationOrCreationText) {
  const std::int64_t a = create("a"), b = create("b"), c = create("c"), d = create("d"), e = create("e");
  // published is pasted in as an SQL literal, with its own quotes, so that NULL can be passed too.
  auto set = [&](std::int64_t id, const char* published, const char* created) {
    exec_id("UPDATE tearsheets SET published_at = " + std::string(published) + ", created_at = '" + created +
            "' WHERE id = " + std::to_string(id));
  };
  set(a, "'2024-06-01'", "2020-01-01 00:00:00");
  set(b, "NULL", "2024-07-01 10:00:00");
  set(c, "NULL", "2024-05-01 10:00:00");
  set(d, "''", "2030-01-01 00:00:00");  // an empty date is a date, and the smallest text
  set(e, "'2024-06-01'", "2020-01-01 00:00:00");
  auto all = tearsheet_list();
  ASSERT_TRUE(all.has_value());
  std::vector<std::int64_t> order;
  for (const Tearsheet& t : *all) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{b, e, a, c, d}));
  EXPECT_EQ(to_json(*all).size(), 5u);
}

TEST_F(TearsheetsTest, DeleteRemovesOnlyOurAttachment) {
  testing::write_bytes(files_ / "scan.png", "png");
  const std::int64_t ours = create("ours", (files_ / "scan.png").string());
  const fs::path stored = catalogue() / "tearsheets" / ("ts-" + std::to_string(ours) + ".png");
  ASSERT_TRUE(fs::exists(stored));
  const std::int64_t p = add_photo("p.jpg");
  ASSERT_TRUE(tearsheet_link_photos(ours, std::vector<std::int64_t>{p}));

  ASSERT_TRUE(tearsheet_delete(ours));
  EXPECT_FALSE(fs::exists(stored));
  // The links go with the tearsheet, but the photo itself stays in the catalogue.
  EXPECT_EQ(text("SELECT COUNT(*) FROM tearsheet_photos"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "1");

  // A path that points elsewhere (an edited or foreign row) is never deleted.
  const std::int64_t foreign = create("foreign");
  testing::write_bytes(files_ / "precious.txt", "keep me");
  testing::write_bytes(catalogue() / "tearsheets" / "sub" / "ts-9.pdf", "nested");
  // The second path begins with the tearsheets folder but leaves it through "..", and the third
  // lies in a subfolder. Comparing the start of the path is therefore not enough: the file must
  // sit directly in the folder.
  for (const fs::path& outside : {files_ / "precious.txt", catalogue() / "tearsheets" / ".." / "catalogue.db",
                                  catalogue() / "tearsheets" / "sub" / "ts-9.pdf"}) {
    const std::int64_t id = create("elsewhere");
    exec_id("UPDATE tearsheets SET file_path = '" + outside.string() + "' WHERE id = " + std::to_string(id));
    ASSERT_TRUE(tearsheet_delete(id));
    EXPECT_TRUE(fs::exists(outside)) << outside;
  }
  // A relative path must not make the delete fail either.
  exec_id("UPDATE tearsheets SET file_path = 'ts-1.pdf' WHERE id = " + std::to_string(foreign));
  ASSERT_TRUE(tearsheet_delete(foreign));

  // An attachment already removed by hand, and a tearsheet that does not exist.
  testing::write_bytes(files_ / "x.pdf", "x");
  const std::int64_t gone = create("gone", (files_ / "x.pdf").string());
  fs::remove(catalogue() / "tearsheets" / ("ts-" + std::to_string(gone) + ".pdf"));
  // has_file reflects the record and not the disk, so it stays true after the file was removed by
  // hand.
  EXPECT_TRUE(listed(gone).has_file);
  EXPECT_TRUE(tearsheet_delete(gone));
  EXPECT_TRUE(tearsheet_delete(4242));
  EXPECT_EQ(tearsheet_list().value().size(), 0u);
}

}  // namespace
}  // namespace ardeno::tearsheets
