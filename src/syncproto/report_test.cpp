/*
 * Tests the report's JSON form, the bounded reading of a posted body and the activity line. It
 * also tests SyncReports: which posts it refuses, how its list sorts, ages and drops targets, how
 * it serves the list and how often it logs. A fake clock in now_ drives every time step, so ages
 * and intervals are exact.
 */
#include "syncproto/report.h"

#include <gtest/gtest.h>

#include "http/testing.h"
#include "syncproto/json.h"
#include "syncproto/reports.h"
#include "testing/log_capture.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;
using http::testing::makeRequest;
using http::testing::run;
using http::testing::StringBody;
using testing::LogCapture;

// Two valid target IDs of 64 hexadecimal digits, where A sorts before B.
const std::string kTargetA = "a" + std::string(63, '0');
const std::string kTargetB = "b" + std::string(63, '0');

// Every kind of field is set. It shows as 2 queued, 3.0 MiB of 10.0 MiB, 512 B/s and 1.5 MiB/s.
SyncReport busyReport() {
  SyncReport r;
  r.Phase = "syncing";
  r.UploadQueued = 1;
  r.DownloadQueued = 1;
  r.Completed = 5;
  r.Active = "download";
  r.Bytes = 3 * 1024 * 1024;
  r.Size = 10 * 1024 * 1024;
  r.UploadRate = 512;
  r.DownloadRate = 1536 * 1024;
  return r;
}

// piece and breakAtEnd are passed to the StringBody reader, to test reads in small pieces and a
// body that breaks off.
Result<SyncReport> decodeBody(std::string body, size_t piece = 1 << 20, bool breakAtEnd = false) {
  StringBody reader(std::move(body), piece);
  if (breakAtEnd) reader.failAtEnd();
  boost::asio::io_context io;
  // Starts as a failure, so a coroutine that never completes still reads as an error. An exception
  // from it is ignored and leaves this value in place.
  Result<SyncReport> out = fail("not run");
  boost::asio::co_spawn(io, readSyncReport(reader), [&out](std::exception_ptr, Result<SyncReport> r) {
    out = std::move(r);
  });
  io.run();
  return out;
}

TEST(SyncReportTest, JsonKeysInFieldOrder) {
  EXPECT_EQ(writeJson(syncReportJson(busyReport())),
            R"({"phase":"syncing","uploadQueued":1,"downloadQueued":1,"deleteQueued":0,"completed":5,"failed":0,)"
            R"("active":"download","bytes":3145728,"size":10485760,"uploadRate":512,"downloadRate":1572864})");
  // The written text decodes back to an equal report, so the writer and the reader agree on every
  // key.
  auto back = decodeBody(writeJson(syncReportJson(busyReport())));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, busyReport());
}

TEST(SyncReportTest, ReadBody) {
  SyncReport partial;
  partial.Phase = "idle";
  partial.Size = -1;
  const std::string padded = R"({"phase":"idle","size":-1,"pad":")";
  // fill(n) builds a body of exactly n bytes: padded, then x's, then the closing quote and brace
  // (2 bytes). The unknown "pad" key is ignored.
  auto fill = [&](size_t total) { return padded + std::string(total - padded.size() - 2, 'x') + "\"}"; };
  // The limit cases show a 2,048-byte buffer. fill(2048) + "{" ends the value at the last buffered
  // byte, and the extra brace is never read. fill(2049) has not ended when the buffer is full, so
  // it fails.
  struct Case {
    std::string name, body;
    bool ok;
    SyncReport want = {};
    size_t piece = 1 << 20;
    bool breakAtEnd = false;
  } cases[] = {
      {"absent keys stay zero, unknown keys ignored", R"({"phase":"idle","size":-1,"other":[1,2]})", true, partial},
      {"null leaves a field alone", R"({"phase":null,"bytes":null})", true, {}},
      {"bytes after the first value are not examined", R"({"phase":"idle","size":-1} not json)", true, partial},
      {"value read in small pieces", R"({"phase":"idle","size":-1})", true, partial, 3},
      {"value ending at the 2,048th byte", fill(2048) + "{", true, partial},
      {"value ending past it", fill(2049), false},
      {"an array", R"([{"phase":"idle"}])", false},
      {"not JSON", "phase=idle", false},
      {"empty body", "", false},
      {"cut short", R"({"phase":"id)", false},
      {"body that breaks off", R"({"phase":"idle")", false, {}, 1 << 20, true},
      {"fraction for a count", R"({"completed":1.5})", false},
      {"exponent for a count", R"({"completed":1e3})", false},
      {"number above 64 bits", R"({"bytes":18446744073709551615})", false},
      {"text for a count", R"({"completed":"1"})", false},
      {"number for a text", R"({"phase":1})", false},
  };
  // Only successful decodes are compared with want; failing cases check just the outcome.
  for (const auto& c : cases) {
    auto got = decodeBody(c.body, c.piece, c.breakAtEnd);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// queued adds the three queued counts: busyReport gives 1 + 1 + 0 = 2, and deleting gives 0 + 0 +
// 2 = 2.
TEST(SyncReportTest, ActivityLine) {
  SyncReport idle;
  SyncReport deleting;
  deleting.DeleteQueued = 2;
  deleting.Active = "delete";
  deleting.Completed = 1;
  SyncReport unsized = busyReport();
  unsized.Size = -1;
  struct Case {
    std::string name;
    SyncReport report;
    bool onMain;
    std::string want;  // "" for no line
  } cases[] = {
      {"nothing to show", idle, false, ""},
      {"on the target", busyReport(), false,
       "2 queued, 5 completed, 0 failed | up 512 B/s | down 1.5 MiB/s | current file 3.0 MiB / 10.0 MiB"},
      {"on the main computer up and down swap", busyReport(), true,
       "2 queued, 5 completed, 0 failed | up 1.5 MiB/s | down 512 B/s | current file 3.0 MiB / 10.0 MiB"},
      {"a removal has no current file", deleting, false, "2 queued, 1 completed, 0 failed | up 0 B/s | down 0 B/s"},
      {"no size yet", unsized, false,
       "2 queued, 5 completed, 0 failed | up 512 B/s | down 1.5 MiB/s | current file 3.0 MiB"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    c.report.logActivity(c.onMain);
    auto lines = log.matching("SYNC");
    if (c.want.empty()) {
      EXPECT_EQ(log.size(), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].find("INFO") != std::string::npos) << lines[0];
    // Only the end is matched, so what the logger writes before the message does not matter.
    EXPECT_TRUE(lines[0].ends_with(c.want + "\n")) << c.name << ": " << lines[0];
  }
}

class SyncReportsTest : public ::testing::Test {
 protected:
  http::testing::RecordingWriter post(const std::string& target, const std::string& body) {
    StringBody reader(body);
    http::Request r = makeRequest("POST", "/sync/v1/status", &reader);
    if (!target.empty()) r.headers.add("X-Sync-Target", target);
    r.contentLength = static_cast<int64_t>(body.size());
    return run([this](http::Request& r, http::ResponseWriter& w) { return reports_.store(r, w); }, r);
  }
  http::testing::RecordingWriter get() {
    http::Request r = makeRequest("GET", "/sync/v1/status");
    return run([this](http::Request& r, http::ResponseWriter& w) { return reports_.serve(r, w); }, r);
  }
  static std::string body(const SyncReport& r) { return writeJson(syncReportJson(r)); }

  // The fake time starts far from the clock's zero. reports_ is declared after now_, so it is
  // built with a clock that reads it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  SyncReports reports_{[this] { return now_; }};
};

// The ID must be 64 hex digits of either case. Size may be -1, but rates and Bytes may not be
// negative. The counts are taken as they come.
TEST_F(SyncReportsTest, StoreRefusals) {
  auto with = [](auto change) {
    SyncReport r;
    change(r);
    return writeJson(syncReportJson(r));
  };
  struct Case {
    std::string name, target, body;
    int status;
  } cases[] = {
      {"no target", "", "{}", 400},
      {"63 digits", std::string(63, 'a'), "{}", 400},
      {"not hexadecimal", std::string(63, 'a') + "g", "{}", 400},
      {"upper-case digits", std::string(64, 'A'), "{}", 204},
      {"size -1", kTargetA, with([](SyncReport& r) { r.Size = -1; }), 204},
      {"size -2", kTargetA, with([](SyncReport& r) { r.Size = -2; }), 400},
      {"negative bytes", kTargetA, with([](SyncReport& r) { r.Bytes = -1; }), 400},
      {"negative upload rate", kTargetA, with([](SyncReport& r) { r.UploadRate = -1; }), 400},
      {"negative download rate", kTargetA, with([](SyncReport& r) { r.DownloadRate = -1; }), 400},
      {"an array", kTargetA, "[]", 400},
      {"negative counts pass as they come", kTargetA, with([](SyncReport& r) { r.Failed = -3; }), 204},
  };
  for (const auto& c : cases) {
    auto w = post(c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(w.body, "invalid sync status\n") << c.name;
    }
    if (c.status == 204) {
      EXPECT_EQ(w.body, "") << c.name;
    }
  }
  // Only the accepted reports are listed.
  auto list = reports_.snapshot();
  // The upper-case ID sorts first, since "A" (0x41) is below "a" (0x61). kTargetA holds its later
  // accepted post, the one with Failed -3.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, std::string(64, 'A'));
  EXPECT_EQ(list[1].ID, kTargetA);
  EXPECT_EQ(list[1].report.Failed, -3);
}

TEST_F(SyncReportsTest, SnapshotSortsAgesAndExpires) {
  ASSERT_EQ(post(kTargetB, body(busyReport())).status, 204);
  // B was posted at 0 and A at 1999.999 ms. After 8000.001 ms more, B is exactly 10,000 ms old,
  // and A is 8000.001 ms old, which truncates to 8000.
  now_ += 1999ms + 999us;
  ASSERT_EQ(post(kTargetA, "{}").status, 204);
  now_ += 8000ms + 1us;  // B is exactly 10 seconds old

  auto list = reports_.snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, kTargetA);
  EXPECT_EQ(list[0].AgeMillis, 8000);
  EXPECT_EQ(list[1].ID, kTargetB);
  EXPECT_EQ(list[1].AgeMillis, 10000);
  EXPECT_EQ(list[1].report, busyReport());

  // One nanosecond past 10 seconds is already too old, because the cut is strictly greater than
  // the lifetime.
  now_ += 1ns;  // B is older than 10 seconds now
  list = reports_.snapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, kTargetA);

  // A store expires old entries too, and a new report replaces the old one.
  now_ += 8s;
  // A is now about 16 seconds old, so this store drops it, and B comes back with the all-zero
  // report.
  ASSERT_EQ(post(kTargetB, "{}").status, 204);
  list = reports_.snapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, kTargetB);
  EXPECT_EQ(list[0].report, SyncReport{});
}

TEST_F(SyncReportsTest, ServeWritesTheList) {
  auto w = get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");

  SyncReport r;
  r.Phase = "<idle>";
  ASSERT_EQ(post(kTargetA, body(r)).status, 204);
  now_ += 1500ms;
  w = get();
  // Each entry is the report's eleven keys, then "id" and "ageMillis", with markup in texts
  // escaped.
  EXPECT_EQ(w.body, R"([{"phase":"\u003cidle\u003e","uploadQueued":0,"downloadQueued":0,"deleteQueued":0,)"
                    R"("completed":0,"failed":0,"active":"","bytes":0,"size":0,"uploadRate":0,"downloadRate":0,)"
                    R"("id":")" + kTargetA + R"(","ageMillis":1500}])" "\n");
}

TEST_F(SyncReportsTest, AtMostOneActivityLinePerTargetEveryTwoSeconds) {
  LogCapture log;
  const std::string busy = body(busyReport());
  auto lines = [&] { return log.matching("queued").size(); };
  ASSERT_EQ(post(kTargetA, busy).status, 204);
  EXPECT_EQ(lines(), 1u);  // a target not heard from before: at once
  now_ += 1999ms;
  ASSERT_EQ(post(kTargetA, busy).status, 204);
  EXPECT_EQ(lines(), 1u);
  ASSERT_EQ(post(kTargetB, busy).status, 204);
  EXPECT_EQ(lines(), 2u);  // each target has its own interval
  now_ += 1ms;             // 2 seconds after A's last check
  ASSERT_EQ(post(kTargetA, busy).status, 204);
  EXPECT_EQ(lines(), 3u);
  // An idle report takes its turn too, but writes nothing.
  now_ += 2s;
  // Two seconds after A's last line, this idle post takes the turn and resets A's interval while
  // printing nothing. The busy post 1 s later is therefore not due.
  ASSERT_EQ(post(kTargetA, "{}").status, 204);
  now_ += 1s;
  ASSERT_EQ(post(kTargetA, busy).status, 204);
  EXPECT_EQ(lines(), 3u);
  EXPECT_EQ(log.matching("up 1.5 MiB/s | down 512 B/s").size(), 3u);  // the main computer's view
}

}  // namespace
}  // namespace mossdrop
