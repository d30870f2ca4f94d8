#include "dashboard/dashboard.h"

#include <future>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "dashboard/message_json.h"
#include "platform/paths.h"
#include "syncproto/json.h"

namespace mossdrop {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Rates come from targets and are only known not to be negative: a sum
// that would overflow stays at the largest value.
int64_t addRate(int64_t sum, int64_t rate) {
  if (rate > std::numeric_limits<int64_t>::max() - sum) return std::numeric_limits<int64_t>::max();
  return sum + rate;
}

bool sameEntry(const EntryView& a, const EntryView& b) {
  return a.Name == b.Name && a.URL == b.URL && a.Size == b.Size && a.Modified == b.Modified && a.IsDir == b.IsDir &&
         a.ModTime == b.ModTime && a.Bytes == b.Bytes;
}

}  // namespace

bool sameView(const DirectoryView& a, const DirectoryView& b) {
  if (a.Path != b.Path || a.ParentURL != b.ParentURL || a.Error != b.Error) return false;
  if (a.Entries.size() != b.Entries.size()) return false;
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    if (!sameEntry(a.Entries[i], b.Entries[i])) return false;
  }
  return true;
}

std::shared_ptr<const SharedView> shareView(DirectoryView view) {
  auto shared = std::make_shared<SharedView>();
  shared->json = writeJson(directoryViewJson(view));
  shared->view = std::move(view);
  return shared;
}

steady_clock::time_point nextTick(steady_clock::time_point last, steady_clock::duration period,
                                  steady_clock::time_point now) {
  auto next = last + period;
  if (next > now) return next;
  return next + (now - next) / period * period;
}

// The background tasks: both loops run on one strand, which also owns their
// timers and the stop flag.
struct Dashboard::Tasks {
  explicit Tasks(http::Runtime& runtime)
      : rt(runtime), strand(asio::make_strand(runtime.executor())), sampleTimer(strand), pollTimer(strand) {}

  http::Runtime& rt;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer sampleTimer;
  asio::steady_timer pollTimer;
  bool stopping = false;  // on the strand
  std::promise<void> samplerEnded;
  std::promise<void> pollerEnded;
  std::future<void> samplerDone = samplerEnded.get_future();
  std::future<void> pollerDone = pollerEnded.get_future();
};

Dashboard::Dashboard(std::string root, SyncReports& reports, asio::any_io_executor ex, SystemClock clock)
    : root_(std::move(root)),
      reports_(reports),
      ex_(std::move(ex)),
      clock_(std::move(clock)),
      targets_(std::make_shared<const std::vector<SyncTargetReport>>()),
      changed_(std::make_shared<ChangeSignal>(ex_)) {
  record(now());
}

Dashboard::~Dashboard() { stop(); }

void Dashboard::notifyLocked() {
  changed_->fire();
  changed_ = std::make_shared<ChangeSignal>(ex_);
}

void Dashboard::record(std::chrono::system_clock::time_point at) {
  // The store takes its own lock; it is never asked while mu_ is held.
  auto snapshot = std::make_shared<const std::vector<SyncTargetReport>>(reports_.snapshot());
  TrafficSample sample{unixMillis(at), 0, 0};
  for (const SyncTargetReport& t : *snapshot) {
    if (t.AgeMillis > kStaleReportMillis) continue;
    // A target's download is what the main computer sends, and its upload
    // what the main computer receives.
    sample.Upload = addRate(sample.Upload, t.report.DownloadRate);
    sample.Download = addRate(sample.Download, t.report.UploadRate);
  }
  const int64_t cutoff = sample.Time - std::chrono::duration_cast<std::chrono::milliseconds>(kHistoryWindow).count();
  std::lock_guard lock(mu_);
  targets_ = std::move(snapshot);
  history_.push_back(sample);
  while (history_.size() > 1 && history_.front().Time < cutoff) history_.pop_front();
  notifyLocked();
}

DirectoryView Dashboard::readFolder(const std::string& rel) const {
  DirectoryView view;
  view.Path = rel;
  if (!rel.empty()) view.ParentURL = parentURL(rel);
  auto resolved = resolvePath(root_, rel);
  if (!resolved) {
    view.Error = std::string(kFolderUnavailable);
    return view;
  }
  auto entries = listEntries(resolved->rel, resolved->full);
  if (!entries) {
    view.Error = std::string(kFolderUnavailable);
    return view;
  }
  view.Entries = std::move(*entries);
  return view;
}

std::function<void()> Dashboard::watchFolder(const std::string& rel) {
  // Read before locking; when the folder is watched already, its stored
  // view stays (the poller keeps it current) and this one is dropped.
  ViewRef view = shareView(readFolder(rel));
  {
    std::lock_guard lock(mu_);
    auto [it, made] = folders_.try_emplace(rel);
    if (made) it->second.view = std::move(view);
    ++it->second.clients;
  }
  return [this, rel] {
    std::lock_guard lock(mu_);
    auto it = folders_.find(rel);
    if (it == folders_.end()) return;
    if (--it->second.clients <= 0) folders_.erase(it);
  };
}

void Dashboard::refreshFiles() {
  std::vector<std::pair<std::string, ViewRef>> watchedNow;
  {
    std::lock_guard lock(mu_);
    watchedNow.reserve(folders_.size());
    for (const auto& [rel, entry] : folders_) watchedNow.emplace_back(rel, entry.view);
  }
  for (const auto& [rel, seen] : watchedNow) {
    DirectoryView fresh = readFolder(rel);
    // Compared (and a changed view encoded) outside the lock against the
    // view seen above; only an entry that was dropped and made again
    // meanwhile is compared under it.
    ViewRef changed;
    if (!sameView(seen->view, fresh)) changed = shareView(std::move(fresh));
    const DirectoryView& current = changed ? changed->view : fresh;
    std::lock_guard lock(mu_);
    auto it = folders_.find(rel);
    if (it == folders_.end()) continue;
    if (it->second.view != seen) {
      if (sameView(it->second.view->view, current)) continue;
      if (!changed) changed = shareView(current);
    }
    if (!changed) continue;
    it->second.view = std::move(changed);
    ++it->second.version;
    notifyLocked();
  }
}

BuiltMessage Dashboard::message(const std::string& rel, bool initial, uint64_t fileVersion) {
  BuiltMessage out;
  DashboardMessage& m = out.message;
  std::lock_guard lock(mu_);
  m.Type = initial ? "snapshot" : "update";
  m.Now = unixMillis(now());
  m.Targets = targets_;
  if (initial) {
    if (!history_.empty()) m.History.emplace(history_.begin(), history_.end());
  } else if (!history_.empty()) {
    m.Sample = history_.back();
  }
  out.fileVersion = fileVersion;
  if (auto it = folders_.find(rel); it != folders_.end() && (initial || it->second.version != fileVersion)) {
    m.Files = it->second.view;
    out.fileVersion = it->second.version;
  }
  out.changed = changed_;
  return out;
}

std::optional<Dashboard::WatchedInfo> Dashboard::watched(const std::string& rel) {
  std::lock_guard lock(mu_);
  auto it = folders_.find(rel);
  if (it == folders_.end()) return std::nullopt;
  return WatchedInfo{it->second.version, it->second.clients};
}

std::vector<TrafficSample> Dashboard::history() {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

std::vector<SyncTargetReport> Dashboard::targets() {
  std::lock_guard lock(mu_);
  return *targets_;
}

namespace {

// Runs pass at every tick of period until stopping is set, dropping the
// ticks that fall due while a pass runs (one of them runs at once).
template <class Pass>
asio::awaitable<void> periodic(const bool& stopping, asio::steady_timer& timer, steady_clock::duration period,
                               Pass pass) {
  auto last = steady_clock::now();
  for (;;) {
    auto next = nextTick(last, period, steady_clock::now());
    if (next > steady_clock::now()) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stopping) co_return;
    last = next;
    co_await pass();
    if (stopping) co_return;
  }
}

auto endedInto(std::promise<void>& ended, const char* what) {
  return [&ended, what](std::exception_ptr e) {
    if (e) logError("SYNC", "dashboard {} ended: {}", what, http::describeException(e));
    ended.set_value();
  };
}

}  // namespace

void Dashboard::start(http::Runtime& rt) {
  if (tasks_) return;
  tasks_ = std::make_shared<Tasks>(rt);
  Tasks& t = *tasks_;
  auto sample = [this]() -> asio::awaitable<void> {
    record(now());
    co_return;
  };
  // Listing takes a stat per entry: real disk work, on the blocking pool.
  auto poll = [this, &t]() -> asio::awaitable<void> { co_await http::runBlocking(t.rt, [this] { refreshFiles(); }); };
  asio::co_spawn(t.strand, periodic(t.stopping, t.pollTimer, kFolderPollPeriod, poll),
                 endedInto(t.pollerEnded, "folder poller"));
  asio::co_spawn(t.strand, periodic(t.stopping, t.sampleTimer, kSamplePeriod, sample),
                 endedInto(t.samplerEnded, "sampler"));
}

void Dashboard::stop() {
  if (!tasks_) return;
  Tasks& t = *tasks_;
  // The posted stop holds the state until it has run on the strand, also
  // when both loops have ended already.
  asio::post(t.strand, [tasks = tasks_] {
    tasks->stopping = true;
    tasks->sampleTimer.cancel();
    tasks->pollTimer.cancel();
  });
  // A runtime that was stopped first runs nothing more: the tasks end with
  // it, and there is nothing to wait for.
  for (auto* done : {&t.samplerDone, &t.pollerDone}) {
    while (done->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (t.rt.io().stopped()) break;
    }
  }
  tasks_.reset();
}

}  // namespace mossdrop
