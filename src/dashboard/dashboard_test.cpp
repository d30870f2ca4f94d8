// The dashboard's state: samples from the report store, the history window,
// watched folders shared between pages and refreshed from disk, the
// messages built for a connection, and the background tasks.
#include "dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "http/testing.h"
#include "syncproto/json.h"
#include "testing/files.h"

namespace mossdrop {
namespace {

using namespace std::chrono_literals;
using http::testing::makeRequest;
using http::testing::StringBody;
using mossdrop::testing::TempDir;
using mossdrop::testing::writeFile;
namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// A fixed wall-clock instant where the fake clock starts, so sample and message times can be
// compared exactly with millis(kStart + offset).
const SysTime kStart = SysTime{} + 1'700'000'000'000ms;

// A 64-character ID of the given first character and 63 zeros; the first character alone sets the
// order in the dashboard's ID-sorted target list.
std::string targetID(char first) { return first + std::string(63, '0'); }

int64_t millis(SysTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Two fake clocks: steady_ ages the stored reports and wall_ stamps samples and messages. The
// dashboard is made lazily, so reports posted before the first dashboard() call are already in its
// first sample.
class DashboardTest : public ::testing::Test {
 protected:
  // Stores a report for the target as the status route does, at the
  // store's current time.
  void post(const std::string& id, int64_t uploadRate, int64_t downloadRate) {
    SyncReport r;
    r.Phase = "syncing";
    // These are the target's own rates: record() counts a target's DownloadRate as the main
    // computer's Upload, and its UploadRate as the Download.
    r.UploadRate = uploadRate;
    r.DownloadRate = downloadRate;
    StringBody body(writeJson(syncReportJson(r)));
    http::Request req = makeRequest("POST", "/sync/v1/status", &body);
    req.headers.add("X-Sync-Target", id);
    auto w = http::testing::run([this](http::Request& q, http::ResponseWriter& w) { return reports_.store(q, w); },
                                req);
    ASSERT_EQ(w.status, 204) << w.body;
  }

  Dashboard& dashboard() {
    // The clock lambda reads wall_ on each call, so moving wall_ later moves the dashboard's
    // now(). The change signals' timers sit on io_, which these tests never run; they check
    // fired() rather than waiting.
    if (!dashboard_) dashboard_ = std::make_unique<Dashboard>(dir_.path(), reports_, io_.get_executor(), [this] { return wall_; });
    return *dashboard_;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + 1000h;
  SysTime wall_ = kStart;
  // The store reads steady_ as its clock, so a test ages reports by advancing steady_ instead of
  // sleeping.
  SyncReports reports_{[this] { return steady_; }};
  std::unique_ptr<Dashboard> dashboard_;
};

TEST_F(DashboardTest, FirstSampleIsTakenAtOnceAndCountsNothingWithoutTargets) {
  auto history = dashboard().history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (TrafficSample{millis(kStart), 0, 0}));
  EXPECT_TRUE(dashboard().targets().empty());
}

TEST_F(DashboardTest, SampleSumsTheRatesOfTargetsHeardFromInTheLastThreeSeconds) {
  // Posted 3001, 3000 and 0 milliseconds before the sample.
  post(targetID('c'), 1, 10);
  steady_ += 1ms;
  post(targetID('a'), 100, 1000);
  steady_ += 3000ms;
  post(targetID('b'), 10000, 100000);
  // At this sample the ages are c 3001, a 3000 and b 0 ms. c is over kStaleReportMillis and counts
  // nothing, while a (exactly 3000, not more) still counts. Upload = 1000 + 100000 = 101000 and
  // Download = 100 + 10000 = 10100.
  dashboard().record(kStart + 1s);

  auto targets = dashboard().targets();
  ASSERT_EQ(targets.size(), 3u);
  // The store's snapshot is ordered by ID, not by posting order: c was posted first but comes
  // last.
  EXPECT_EQ(targets[0].ID, targetID('a'));
  EXPECT_EQ(targets[1].ID, targetID('b'));
  EXPECT_EQ(targets[2].ID, targetID('c'));
  // A stale target is still listed among the targets; staleness only keeps it out of the sums.
  EXPECT_EQ(targets[2].AgeMillis, 3001);
  // A target's download is the main computer's upload.
  EXPECT_EQ(dashboard().history().back(), (TrafficSample{millis(kStart + 1s), 101000, 10100}));

  // Ten seconds after its last report a target is gone.
  steady_ += 10001ms;
  // b is now 10001 ms old and the others older, so the snapshot is empty and the new sample sums
  // to zero.
  dashboard().record(kStart + 2s);
  EXPECT_TRUE(dashboard().targets().empty());
  EXPECT_EQ(dashboard().history().back(), (TrafficSample{millis(kStart + 2s), 0, 0}));
}

TEST_F(DashboardTest, HistoryKeepsSixtySecondsAndAlwaysTheNewestSample) {
  dashboard();  // first sample at kStart
  dashboard().record(kStart + 30s);
  dashboard().record(kStart + 60s);
  // At kStart + 60s the cutoff is kStart itself, and the pop loop drops only samples strictly
  // older than the cutoff.
  EXPECT_EQ(dashboard().history().size(), 3u);  // exactly 60 seconds old stays
  // The cutoff is now kStart + 1ms, so the first sample goes and the ones at 30s, 60s and 60s +
  // 1ms remain.
  dashboard().record(kStart + 60s + 1ms);
  auto history = dashboard().history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.front().Time, millis(kStart + 30s));
  // After a long pause only the newest is left.
  dashboard().record(kStart + 1h);
  history = dashboard().history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Time, millis(kStart + 1h));
}

TEST_F(DashboardTest, PagesOnOneFolderShareOneEntryUntilTheLastLeaves) {
  fs::create_directories(dir_ / "docs");
  auto first = dashboard().watchFolder("docs");
  auto second = dashboard().watchFolder("docs");
  auto other = dashboard().watchFolder("");
  ASSERT_TRUE(dashboard().watched("docs"));
  EXPECT_EQ(dashboard().watched("docs")->clients, 2);
  EXPECT_EQ(dashboard().watched("docs")->version, 1u);
  // Each release lowers the shared count; only the second one, which reaches zero, erases the
  // entry. The "" folder is counted apart.
  first();
  ASSERT_TRUE(dashboard().watched("docs"));
  EXPECT_EQ(dashboard().watched("docs")->clients, 1);
  second();
  EXPECT_FALSE(dashboard().watched("docs"));
  EXPECT_TRUE(dashboard().watched(""));

  // Watched again later, it starts over.
  writeFile(dir_ / "docs/new.txt", "x");
  // refreshFiles only visits watched folders, so this pass ignores the new file; watching again
  // reads the disk afresh and restarts at version 1.
  dashboard().refreshFiles();
  auto again = dashboard().watchFolder("docs");
  EXPECT_EQ(dashboard().watched("docs")->version, 1u);
  // An initial message carries the files whatever fileVersion is passed.
  auto built = dashboard().message("docs", true, 0);
  ASSERT_TRUE(built.message.Files);
  ASSERT_EQ(built.message.Files->view.Entries.size(), 1u);
  EXPECT_EQ(built.message.Files->view.Entries[0].Name, "new.txt");
  again();
  other();
}

TEST_F(DashboardTest, RefreshRaisesTheVersionOnlyWhenTheListingChanged) {
  fs::create_directories(dir_ / "w/sub");
  writeFile(dir_ / "w/a.txt", "hello");
  auto release = dashboard().watchFolder("w");
  const std::string file = dir_ / "w/a.txt";
  struct Step {
    const char* what;
    std::function<void()> change;
    bool changes;
  } steps[] = {
      {"nothing", [] {}, false},
      {"size only", [&] { fs::resize_file(file, 4); }, true},
      {"modification time only (1 ns)",
       [&] { fs::last_write_time(file, fs::last_write_time(file) + 1ns); }, true},
      {"a new file", [&] { writeFile(dir_ / "w/b.txt", ""); }, true},
      // A subfolder's modification time moves with its content.
      {"a file in a subfolder", [&] { writeFile(dir_ / "w/sub/c.txt", ""); }, true},
      {"the folder deleted", [&] { fs::remove_all(dir_ / "w"); }, true},
      {"still deleted", [] {}, false},
      {"the folder made again", [&] { fs::create_directories(dir_ / "w"); }, true},
  };
  // Each step changes the disk, then checks that one refresh raises the version by exactly one
  // when the listing differs and leaves it alone otherwise.
  uint64_t version = dashboard().watched("w")->version;
  for (const auto& step : steps) {
    step.change();
    // The signal is taken before the refresh; notifyLocked fires it only when a change is stored,
    // so its fired() state shows whether one was found.
    auto before = dashboard().message("w", false, 0).changed;
    dashboard().refreshFiles();
    uint64_t now = dashboard().watched("w")->version;
    EXPECT_EQ(now, version + (step.changes ? 1 : 0)) << step.what;
    EXPECT_EQ(before->fired(), step.changes) << step.what;
    version = now;
    auto view = dashboard().message("w", true, 0).message.Files;
    ASSERT_TRUE(view);
    // A deleted folder reads as the unavailable view. A second pass gives an equal view, so "still
    // deleted" raises nothing.
    if (std::string(step.what).find("deleted") != std::string::npos) {
      EXPECT_EQ(view->view.Error, kFolderUnavailable) << step.what;
      EXPECT_TRUE(view->view.Entries.empty()) << step.what;
    } else {
      EXPECT_EQ(view->view.Error, "") << step.what;
    }
  }
  EXPECT_TRUE(dashboard().message("w", true, 0).message.Files->view.Entries.empty());
  release();
}

TEST_F(DashboardTest, FolderViews) {
  fs::create_directories(dir_ / "a/b");
  writeFile(dir_ / "a/b/x.txt", "x");
  writeFile(dir_ / "a/file", "x");
  struct Case {
    std::string rel;
    std::string parentURL;
    size_t entries;
    bool unavailable;
  } cases[] = {
      {"", "", 1, false},
      {"a/b", "/?path=a", 1, false},
      {"a/missing", "/?path=a", 0, true},
      {"a/file", "/?path=a", 0, true},     // a file is no folder
      {"../outside", "/?path=..", 0, true},  // refused by resolvePath, never an error
      {".mossdrop-sync", "/?path=", 0, true},
  };
  // readFolder computes ParentURL for every non-empty rel, even one it then refuses, which is why
  // "../outside" and ".mossdrop-sync" still get one.
  for (const auto& c : cases) {
    DirectoryView v = dashboard().readFolder(c.rel);
    EXPECT_EQ(v.Path, c.rel);
    EXPECT_EQ(v.ParentURL, c.parentURL) << c.rel;
    EXPECT_EQ(v.Entries.size(), c.entries) << c.rel;
    EXPECT_EQ(v.Error, c.unavailable ? std::string(kFolderUnavailable) : "") << c.rel;
  }
}

TEST_F(DashboardTest, MessagesOfOneConnection) {
  fs::create_directories(dir_ / "d");
  auto release = dashboard().watchFolder("d");
  // Together with the constructor's sample at kStart this makes two, which the snapshot returns in
  // full as History.
  dashboard().record(kStart + 200ms);
  // Moving the clock after the last sample shows that Now is read when the message is built, not
  // copied from a sample.
  wall_ = kStart + 250ms;

  auto snapshot = dashboard().message("d", true, 0);
  EXPECT_EQ(snapshot.message.Type, "snapshot");
  EXPECT_EQ(snapshot.message.Now, millis(kStart + 250ms));
  ASSERT_TRUE(snapshot.message.History);
  EXPECT_EQ(snapshot.message.History->size(), 2u);
  EXPECT_FALSE(snapshot.message.Sample);
  ASSERT_TRUE(snapshot.message.Targets);
  EXPECT_TRUE(snapshot.message.Targets->empty());
  ASSERT_TRUE(snapshot.message.Files);
  EXPECT_EQ(snapshot.fileVersion, 1u);
  EXPECT_FALSE(snapshot.changed->fired());

  // The next sample fires the signal taken with the snapshot.
  dashboard().record(kStart + 400ms);
  EXPECT_TRUE(snapshot.changed->fired());
  // Passing version 1, which equals the stored version, leaves Files out and returns fileVersion
  // unchanged.
  auto update = dashboard().message("d", false, snapshot.fileVersion);
  EXPECT_EQ(update.message.Type, "update");
  EXPECT_FALSE(update.message.History);
  ASSERT_TRUE(update.message.Sample);
  EXPECT_EQ(update.message.Sample->Time, millis(kStart + 400ms));
  EXPECT_FALSE(update.message.Files);  // nothing changed
  EXPECT_EQ(update.fileVersion, 1u);

  // A change of the folder: files once, then not again.
  writeFile(dir_ / "d/n.txt", "n");
  // The refresh stores the new listing as version 2 and fires the signal taken with the update.
  dashboard().refreshFiles();
  EXPECT_TRUE(update.changed->fired());
  auto changed = dashboard().message("d", false, update.fileVersion);
  ASSERT_TRUE(changed.message.Files);
  EXPECT_EQ(changed.message.Files->view.Entries.size(), 1u);
  EXPECT_EQ(changed.fileVersion, 2u);
  // Passing back the 2 just returned means the connection already has this listing, so Files stays
  // absent.
  EXPECT_FALSE(dashboard().message("d", false, changed.fileVersion).message.Files);

  // A folder nobody watches never has files.
  EXPECT_FALSE(dashboard().message("elsewhere", true, 0).message.Files);
  release();
}

TEST(NextTickTest, AtMostOnePendingTick) {
  using T = std::chrono::steady_clock::time_point;
  const T t0{};
  struct Case {
    std::chrono::milliseconds now;  // when the pass ended, after t0
    std::chrono::milliseconds next;
  } cases[] = {
      {0ms, 200ms},    // on time: the next tick
      {199ms, 200ms},
      {200ms, 200ms},  // the next tick is due: at once
      {450ms, 400ms},  // two ticks fell due: the later runs at once, the other is dropped
      {1999ms, 1800ms},
  };
  // Worked cases with last at t0 and period 200 ms: for now 450 the first tick is 200, and (450 −
  // 200) / 200 = 1 in whole periods gives 400. For now 1999 it is 8 periods, giving 1800. A result
  // equal to now, as at 200, makes the loop run at once.
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(t0, 200ms, t0 + c.now), t0 + c.next) << c.now.count();
  }
}

TEST_F(DashboardTest, BackgroundTasksSampleAndPollUntilStopped) {
  http::testing::TestRuntime rt;
  fs::create_directories(dir_ / "p");
  // No clock is given here, so samples use system_clock, and the tasks run on a real
  // multi-threaded runtime.
  Dashboard live(dir_.path(), reports_, rt.executor());
  auto release = live.watchFolder("p");
  live.start(rt);
  writeFile(dir_ / "p/new.txt", "x");
  // Polls for up to about ten seconds, until the sampler has added two samples to the
  // constructor's and the poller has seen new.txt.
  for (int i = 0; i < 200 && (live.history().size() < 3 || live.watched("p")->version < 2); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(live.history().size(), 3u);
  EXPECT_EQ(live.watched("p")->version, 2u);
  // stop() returns only after both loops have ended. The 500 ms sleep spans two and a half sample
  // periods, so any sampler still running would have added a sample.
  live.stop();
  size_t samples = live.history().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(live.history().size(), samples);  // stopped means stopped
  release();
}

}  // namespace
}  // namespace mossdrop
