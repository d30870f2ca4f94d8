#include <fmt/format.h>

#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "target/monitor.h"
#include "target/plan.h"
#include "target/state.h"
#include "target/target.h"
#include "transfer/stage.h"

namespace mossdrop {

namespace {

// The baseline stored at path: empty when there is no file; "invalid sync
// state in <path>" unless the file holds one JSON object of texts.
Result<SyncBaseline> loadBaseline(const std::string& path) {
  auto file = platform::openRead(path);
  if (!file) {
    if (isNotExist(file.error())) return SyncBaseline{};
    return fail(file.error());
  }
  auto text = platform::readAll(*file);
  if (!text) return fail(text.error());
  auto baseline = parseSyncState(*text);
  if (!baseline) return fail(fmt::format("invalid sync state in {}", path));
  return std::move(*baseline);
}

}  // namespace

Status SyncTarget::cycle() const {
  SyncProgress& progress = peer->progress();
  progress.phase("scanning");
  // Temporary files of fetches cut short by a crash lie beside their
  // destinations; the hourly sweep removes them once they are a day old.
  sweepTransfersIfDue(tree, stateDir, std::chrono::system_clock::now());
  auto run = [&]() -> Status {
    auto remote = peer->manifest();
    if (!remote) return fail(remote.error());
    auto local = tree.scan();
    if (!local) return fail(local.error());
    const std::string statePath = platform::joinPath(stateDir, remote->ID + ".json");
    auto baseline = loadBaseline(statePath);
    if (!baseline) return fail(baseline.error());

    SyncPlan plan = planSync(*local, *remote, *baseline);
    progress.queue(plan.changes);
    std::vector<Error> failures;
    bool changedDisk = false;
    for (const SyncChange& change : plan.changes) {
      progress.begin(change);
      auto large = remote->Large.find(change.name);
      Status applied = apply(change, remote->Chunks, large == remote->Large.end() ? 0 : large->second);
      progress.finish(!applied);
      if (!applied) {
        failures.push_back(
            Error::wrap(applied.error(), fmt::format("{}: {}", quote(change.name), applied.error().message())));
        continue;
      }
      recordSync(*baseline, change.name, change.result());
      plan.dirty = true;
      if (!change.toMain) changedDisk = true;
    }
    if (plan.dirty) {
      // What the baseline records must be on disk first: after a power loss
      // a file installed but never written out could come back empty and be
      // taken for the target's own edit.
      Status saved = changedDisk ? platform::syncFileSystem(tree.root) : Status{};
      if (saved) saved = atomicSyncState(statePath, syncStateJson(*baseline), 0600, StateFlush::data);
      if (!saved) failures.push_back(saved.error());
    }
    if (failures.empty()) return {};
    if (failures.size() == 1) return fail(failures.front());
    return fail(Error::join(failures));
  };
  Status result = run();
  progress.phase(result ? "idle" : "retrying");
  return result;
}

Status runSyncTarget(http::Runtime& rt, const std::string& root, std::string_view address, std::string key) {
  auto peer = SyncPeer::create(rt, address, std::move(key));
  if (!peer) return fail(peer.error());
  SyncTarget target{newSyncTree(root, platform::executablePath()), peer->get(), ""};
  auto dir = target.tree.stateDir();
  if (!dir) return fail(dir.error());
  target.stateDir = *dir;
  logInfo("SYNC", "target folder {}, main computer {}; press Ctrl+C to stop", root, address);
  startMonitor(**peer);

  std::string lastError;
  while (true) {
    Status st = target.cycle();
    if (!st) {
      if (st.error().message() != lastError) {
        logWarn("SYNC", "{}; retrying", st.error().message());
        lastError = st.error().message();
      }
    } else if (!lastError.empty()) {
      logSuccess("SYNC", "sync resumed");
      lastError.clear();
    }
    std::this_thread::sleep_for(kCyclePause);
  }
}

}  // namespace mossdrop
