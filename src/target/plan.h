// Planning of a sync cycle: from the target's file list, the main computer's
// file list and the baseline (the digest both computers held for each path
// after the last successful sync), the ordered list of changes that brings
// the two folders together. Pure computation: no file is read, no request is
// sent.
//
// Thread safety: no shared state. The baseline is the caller's; planSync and
// recordSync edit it in place and must not run on one map at the same time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "synctree/tree.h"
#include "target/change.h"

namespace mossdrop {

// Path (as in the file lists) to the digest both computers held after the
// last successful sync. A path without an entry was never synced, or was
// deleted on both computers.
using SyncBaseline = std::map<std::string, std::string>;

struct SyncPlan {
  // Ignore files (".gitignore" in any case) after everything else; within
  // each group deletions (empty result) first; then by name in byte order.
  std::vector<SyncChange> changes;
  // The baseline was corrected for paths that need no transfer, or lost
  // entries of paths that take no part in sync.
  bool dirty = false;
};

// Whether the side that listed the manifest keeps a path out of sync: the
// path or one of its parent folders is a skip entry (compared without regard
// to case), or the manifest's ignore files exclude it, itself or through an
// ignored ancestor folder. The ignore files are compiled once, here; the
// predicate owns them and may outlive the manifest. name must be a path that
// safeSyncPath accepts.
std::function<bool(std::string_view)> manifestExcludes(const SyncManifest& m);

// Compares the target's files (local), the main computer's files (remote)
// and the baseline per path, and plans one change for each path whose two
// sides differ and that neither side excludes:
//   - only the main computer changed it (the target still has the baseline
//     version): fetch it, or remove the target's file;
//   - only the target changed it, or the main computer has no file: send it,
//     or delete it on the main computer;
//   - both changed it and both still have it: a conflict, fetched after the
//     target's copy is saved;
//   - the target deleted a file the main computer changed: fetch it.
// Paths that need no transfer bring the baseline up to date; excluded paths
// and paths that safeSyncPath refuses leave it.
SyncPlan planSync(const SyncManifest& local, const SyncManifest& remote, SyncBaseline& baseline);

// Records a change that succeeded: the entry of name becomes digest (the
// change's result), or goes away when digest is "".
void recordSync(SyncBaseline& baseline, const std::string& name, const std::string& digest);

}  // namespace mossdrop
