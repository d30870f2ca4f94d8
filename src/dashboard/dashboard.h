// The live dashboard of the main computer: what open pages show live. It
// keeps the sync targets' latest reports, a 60-second history of the total
// sync traffic and the listing of every folder that at least one live page
// shows. Two background tasks refresh it (a sampler every 200 milliseconds,
// a folder poller every second), and each change fires a broadcast signal
// that wakes every live socket (dashboard/live.h), which then sends the news.
//
// Thread safety: every member may be called from any thread. mu_ is the
// only lock; it guards the history, the targets, the watched folders and the
// current signal. Lock order: the report store's lock before mu_, and the
// store is never asked while mu_ is held. Folders are read from disk, and
// messages encoded and written, outside mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "browser/listing.h"
#include "dashboard/change_signal.h"
#include "http/runtime.h"
#include "syncproto/reports.h"

namespace mossdrop {

// How often the sampler and the folder poller run.
inline constexpr std::chrono::milliseconds kSamplePeriod{200};
inline constexpr std::chrono::seconds kFolderPollPeriod{1};
// How far back the traffic history reaches.
inline constexpr std::chrono::seconds kHistoryWindow{60};
// A target whose report is older than this counts nothing in a sample.
inline constexpr int64_t kStaleReportMillis = 3000;
// The Error of a folder view that cannot be listed.
inline constexpr std::string_view kFolderUnavailable =
    "This folder is unavailable. It may have been moved or deleted.";

// One traffic sample; the rates are the main computer's.
struct TrafficSample {
  int64_t Time = 0;      // milliseconds since the Unix epoch
  int64_t Upload = 0;    // bytes per second to targets
  int64_t Download = 0;  // bytes per second from targets
  bool operator==(const TrafficSample&) const = default;
};

// The listing of one folder as live pages show it.
struct DirectoryView {
  std::string Path;       // rel of the folder, "" for the shared folder
  std::string ParentURL;  // parentURL(Path), "" for the shared folder
  std::vector<EntryView> Entries;  // empty when the folder is empty or unavailable
  std::string Error;      // "" or kFolderUnavailable
};

// True when every field is equal, the entries field by field.
bool sameView(const DirectoryView& a, const DirectoryView& b);

// A folder view as the dashboard stores it, with its JSON text (the
// "files" member of a message), written once and sent by every connection
// that shows the folder.
struct SharedView {
  DirectoryView view;
  std::string json;
};
// Stores a view with its JSON text.
std::shared_ptr<const SharedView> shareView(DirectoryView view);

// The lists and views in a message are shared with the dashboard, which
// never changes a stored one but replaces it.
using TargetList = std::shared_ptr<const std::vector<SyncTargetReport>>;
using ViewRef = std::shared_ptr<const SharedView>;

// One message of a live socket.
struct DashboardMessage {
  std::string Type;  // "snapshot" or "update"
  int64_t Now = 0;   // milliseconds since the Unix epoch
  TargetList Targets;
  std::optional<std::vector<TrafficSample>> History;  // snapshot only, when not empty
  std::optional<TrafficSample> Sample;                // update only, when there is one
  ViewRef Files;  // null when absent
};

// What message() returns: the message, the folder version to remember on
// the connection, and the signal that the next change fires.
struct BuiltMessage {
  DashboardMessage message;
  uint64_t fileVersion = 0;
  std::shared_ptr<ChangeSignal> changed;
};

// The time of the next pass of a periodic task that delivers at most one
// pending tick. Ticks fall at last + k * period; last is the tick of the
// pass that just ended. When no tick fell due up to now, the next one is
// last + period. Otherwise the latest tick due is run at once and the
// others are dropped: the result is that tick (not after now), and the
// caller runs the next pass without waiting.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point now);

class Dashboard {
 public:
  using SystemClock = std::function<std::chrono::system_clock::time_point()>;

  // Makes the dashboard and takes a first sample at once, so the history
  // and the targets are filled before any page connects. ex: the executor
  // of the change signals' timers. reports must outlive the dashboard.
  // clock: the wall clock of samples and messages; empty means
  // system_clock::now (tests pass their own).
  Dashboard(std::string root, SyncReports& reports, boost::asio::any_io_executor ex, SystemClock clock = {});
  // Stops the background tasks.
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  const std::string& root() const { return root_; }

  // Takes one traffic sample at now: the reports' snapshot becomes the
  // targets; the sample sums the rates of the targets heard from in the
  // last 3 seconds; samples older than 60 seconds are dropped (the newest
  // always stays); the signal fires.
  void record(std::chrono::system_clock::time_point now);

  // The view of the folder rel; a path that resolvePath refuses or a
  // folder that cannot be listed gives the unavailable view. Reads the
  // disk, takes no lock.
  DirectoryView readFolder(const std::string& rel) const;

  // Registers one more viewer of rel (reading it first when no page shows
  // it yet) and returns the release, which the caller invokes exactly once
  // when it stops showing the folder; the last release forgets the folder.
  // Reads the disk: call it on the blocking pool.
  std::function<void()> watchFolder(const std::string& rel);

  // Re-reads every watched folder once; a view that changed is stored with
  // its version raised by one, and the signal fires. Reads the disk.
  void refreshFiles();

  // The message for a connection showing rel: a snapshot when initial,
  // else an update; "Files" when initial or when the folder's version
  // differs from fileVersion (the version last sent on the connection).
  BuiltMessage message(const std::string& rel, bool initial, uint64_t fileVersion);

  // Starts the sampler (every 200 ms) and the folder poller (every second,
  // listing on rt's blocking pool) on rt. Neither queues ticks: a pass that
  // overruns is followed by at most one pass at once. Call once.
  void start(http::Runtime& rt);
  // Stops both tasks and returns when they have ended (never call it from a
  // thread of the runtime). Does nothing when they were never started.
  void stop();

  // A watched folder as tests and diagnostics see it.
  struct WatchedInfo {
    uint64_t version = 0;
    int clients = 0;
  };
  std::optional<WatchedInfo> watched(const std::string& rel);
  // Copies of the history and the targets.
  std::vector<TrafficSample> history();
  std::vector<SyncTargetReport> targets();

 private:
  struct WatchedDirectory {
    ViewRef view;
    uint64_t version = 1;  // 1 when made, raised by one at each change of view
    int clients = 0;       // live sockets that show the folder
  };
  struct Tasks;

  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  // Fires the current signal and installs a fresh one. REQUIRES: mu_ held.
  void notifyLocked();

  const std::string root_;
  SyncReports& reports_;
  boost::asio::any_io_executor ex_;
  SystemClock clock_;

  std::mutex mu_;
  std::deque<TrafficSample> history_;                       // GUARDED_BY(mu_); oldest first
  TargetList targets_;                                       // GUARDED_BY(mu_); sorted by ID
  std::map<std::string, WatchedDirectory, std::less<>> folders_;  // GUARDED_BY(mu_)
  std::shared_ptr<ChangeSignal> changed_;                    // GUARDED_BY(mu_)

  std::shared_ptr<Tasks> tasks_;
};

}  // namespace mossdrop
