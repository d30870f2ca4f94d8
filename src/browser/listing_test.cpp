/*
 * Tests the folder listing. listEntries is checked on temporary folders for its order, filtering,
 * URLs and failure cases. The handler's anti-framing headers are checked through a test runtime.
 * The tests also cover the JSON form of a row and the rendered page's escaping and its sync and
 * download sections. Tests that read or silence log output install a sink with setLogSink and
 * reset it with an empty one afterwards.
 */
#include "browser/listing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "browser/entry_json.h"
#include "core/log.h"
#include "http/testing.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

using testing::TempDir;
using testing::writeFile;

// Reduces rows to their names so an order can be compared as one vector.
std::vector<std::string> names(const std::vector<EntryView>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(ListingTest, SortsFoldersFirstAndHidesInternalNames) {
#ifdef _WIN32
  GTEST_SKIP() << "the folder holds a name with a trailing space, which Windows drops";
#endif
  TempDir dir;
  // Both dot names are expected to be hidden: one in upper case with a trailing space, which is
  // why the test is skipped on Windows.
  for (const char* f : {"b", "C", "a file", "\xC3\x84", "z", ".mossdrop-part-77", ".MOSSDROP-SYNC. "}) {
    writeFile(dir / f, "x");
  }
  std::filesystem::create_directories(dir / "sub/zeta");
  std::filesystem::create_directories(dir / "Yard");
  // An internal folder is hidden like an internal file.
  std::filesystem::create_directories(dir / ".mossdrop-sync/transfers");
  // The single expected log line comes from this link, so without link support the test cannot
  // run.
  if (!testing::makeSymlink(dir / "b", dir / "link")) GTEST_SKIP() << testing::kNoSymlinks;

  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto rows = listEntries("", dir.path());
  setLogSink({});
  ASSERT_TRUE(rows.has_value());
  // Folders "sub" and "Yard" lead in lower-cased order, then the files in lower-cased order, with
  // the non-ASCII name after "z".
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"sub", "Yard", "a file", "b", "C", "z", "\xC3\x84"}));
  // Exactly one warning, for the link; internal names are skipped without a log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("skipping symbolic link /link"), std::string::npos) << lines[0];

  const EntryView& folder = (*rows)[0];
  EXPECT_TRUE(folder.IsDir);
  EXPECT_EQ(folder.URL, "/?path=sub");
  EXPECT_EQ(folder.Size, "—");
  const EntryView& file = (*rows)[2];
  EXPECT_EQ(file.URL, "/download?path=a+file");
  EXPECT_EQ(file.Size, "1 B");
  EXPECT_EQ(file.Bytes, 1);
  EXPECT_GT(file.ModTime, 0);
  // Only the length is compared, because the text depends on the local time zone and on when the
  // file was written.
  EXPECT_EQ(file.Modified.size(), std::string("2024-01-02 03:04").size());

  auto nested = listEntries("sub", dir / "sub");
  ASSERT_TRUE(nested.has_value());
  ASSERT_EQ(nested->size(), 1u);
  // A nested folder's URL carries the full relative path, with the slash percent-encoded.
  EXPECT_EQ((*nested)[0].URL, "/?path=sub%2Fzeta");
}

TEST(ListingTest, SortsByUnicodeLowerCase) {
  TempDir dir;
  // Latin Extended-B and full-width capitals fold to their small letters.
  for (const char* f : {"\u01CDb", "\u01CEa", "\uFF22", "\uFF41"}) writeFile(dir / f, "x");
  auto rows = listEntries("", dir.path());
  ASSERT_TRUE(rows.has_value());
  // In both pairs the expected order is the reverse of plain byte order, so it holds only if
  // lowerText folds these capitals.
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"\u01CEa", "\u01CDb", "\uFF41", "\uFF22"}));
}

TEST(ListingTest, PageMayNotBeFramed) {
  TempDir dir;
  http::testing::TestRuntime rt;
  http::Request r = http::testing::makeRequest("GET", "/");
  setLogSink([](std::string_view) {});
  // No path query means the shared folder itself, so the empty temporary folder still lists with
  // 200.
  auto w = http::testing::run(listHandler(rt, dir.path(), false, false), r);
  setLogSink({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
}

TEST(ListingTest, FailsOnlyForTheFolderItself) {
  TempDir dir;
  writeFile(dir / "f", "x");
  // A file and a missing name both fail, because the folder itself cannot be read.
  EXPECT_FALSE(listEntries("f", dir / "f").has_value());
  EXPECT_FALSE(listEntries("missing", dir / "missing").has_value());
  // A folder holding only an internal entry lists as empty instead of failing.
  std::filesystem::create_directories(dir / "empty/.mossdrop-sync");
  auto rows = listEntries("empty", dir / "empty");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST(ListingTest, JSONRowHasAllKeys) {
  EntryView empty;
  // A default row still yields every key, even with empty values.
  auto o = entryViewJSON(empty);
  for (const char* key : {"name", "url", "size", "modified", "isDir", "modTime", "bytes"}) {
    EXPECT_TRUE(o.contains(key)) << key;
  }
  // The quote in the name must come out escaped, and a 19-digit nanosecond time must stay an
  // integer.
  EntryView e{"a\"b", "/download?path=a%22b", "3 B", "2024-01-02 03:04", false, 1700000000123456789, 3};
  EXPECT_EQ(boost::json::serialize(entryViewJSON(e)),
            R"({"name":"a\"b","url":"/download?path=a%22b","size":"3 B","modified":"2024-01-02 03:04",)"
            R"("isDir":false,"modTime":1700000000123456789,"bytes":3})");
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(ListingTest, PageShowsSyncStateAndEscapesNames) {
  PageData data;
  data.CurrentPath = "docs/<b>&\"q\"";
  data.HasParent = true;
  data.ParentURL = "/?path=docs";
  // Hostile names and URLs check that the template escapes both element text and attributes.
  data.Entries.push_back({"x\"><script>alert(1)</script>", "/download?path=x%22%3E", "1 B", "m", false, 0, 1});
  data.Entries.push_back({"javascript:alert(1)", "javascript:alert(1)", "—", "m", true, 0, 0});
  data.ClientDownload = true;
  data.SyncEnabled = true;
  std::string page;
  ASSERT_TRUE(renderPage(data, page).has_value());
  // The same path is HTML-escaped in text and attributes but percent-encoded inside the upload
  // URL.
  EXPECT_TRUE(contains(page, "<code>/docs/&lt;b&gt;&amp;&#34;q&#34;</code>"));
  EXPECT_TRUE(contains(page, "action=\"/upload?path=docs%2F%3Cb%3E%26%22q%22\""));
  EXPECT_TRUE(contains(page, "name=\"path\" value=\"docs/&lt;b&gt;&amp;&#34;q&#34;\""));
  EXPECT_TRUE(contains(page, ">x&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</a>"));
  EXPECT_FALSE(contains(page, "<script>alert"));
  // A "javascript:" URL in an href is replaced by the placeholder shown, while its text is still
  // printed escaped.
  EXPECT_TRUE(contains(page, "href=\"#ZgotmplZ\">javascript:alert(1)/</a>"));
  EXPECT_TRUE(contains(page, "href=\"/?path=docs\">📁 ..</a>"));
  // The count comes from EntryCount, here two rows.
  EXPECT_TRUE(contains(page, ">2 items<"));
  EXPECT_TRUE(contains(page, "Connect another computer"));
  EXPECT_TRUE(contains(page, "id=\"sync-upload-rate\""));
  EXPECT_TRUE(contains(page, "id=\"copy-sync\" data-copy=\"sync-command\" disabled"));
  EXPECT_FALSE(contains(page, "Disabled. Set"));

  // The second render turns every option off and checks that the opposite sections appear.
  data.SyncEnabled = false;
  data.ClientDownload = false;
  data.Entries.clear();
  data.HasParent = false;
  page.clear();
  ASSERT_TRUE(renderPage(data, page).has_value());
  EXPECT_FALSE(contains(page, "id=\"client-download\""));
  EXPECT_FALSE(contains(page, "id=\"sync-chart\""));
  EXPECT_TRUE(contains(page, "Disabled. Set <code>MOSSDROP_SYNC_KEY</code> on the main computer to enable sync."));
  EXPECT_TRUE(contains(page, "This folder is empty."));
  EXPECT_TRUE(contains(page, ">0 items<"));
  EXPECT_FALSE(contains(page, "📁 .."));
}

}  // namespace
}  // namespace mossdrop
