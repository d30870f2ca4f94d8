// The target side of sync: the target folder, the client of the main
// computer and the state folder, and what a cycle does with them: apply
// planned changes one by one, move large files in resumable chunks, keep
// the target's copy of a conflicting file, and run cycles for ever.
//
// Everything here blocks and runs on the target loop's own thread, one
// change at a time; the network work runs on the peer's runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "synctree/tree.h"
#include "target/change.h"
#include "target/peer.h"

namespace mossdrop {

// A pause of this length follows every cycle.
inline constexpr std::chrono::seconds kCyclePause{3};
// Every chunk request, answer included, must complete within this time.
inline constexpr std::chrono::seconds kChunkRequestLimit{90};

struct SyncTarget {
  SyncTree tree;
  SyncPeer* peer = nullptr;
  std::string stateDir;  // full path of the tree's state folder

  // Copies the target's file name, which must still have digest, into a new
  // "conflict-<random decimal>" folder of the state folder, and logs where.
  // On failure no folder is left.
  Status saveConflict(std::string_view name, std::string_view digest) const;

  // Carries out one planned change: send, delete on the main computer,
  // fetch (after saving a conflict copy), or remove on the target. chunks:
  // the main computer takes chunked transfers; remoteSize: the size its
  // file list gives the path under "large" (0 when absent).
  Status apply(const SyncChange& change, bool chunks, int64_t remoteSize) const;

  // Fetches a large file by byte ranges into a stage of the state folder
  // that survives failures and restarts, then installs it.
  Status downloadLarge(const SyncChange& change, int64_t size) const;

  // One sync cycle: file lists, plan, apply, baseline.
  Status cycle() const;
};

// The next chunk size after a chunk took elapsed: halved above 8 seconds,
// doubled below 2, within 64 KiB and 8 MiB.
int64_t adjustChunk(int64_t size, std::chrono::nanoseconds elapsed);

// Sends a large file to the main computer in chunks, resuming where the
// main computer's stage for this exact change stands, then commits it.
Status uploadLarge(SyncPeer& peer, const SyncChange& change, platform::File& file, int64_t size);

// One request to the chunk route ("HEAD", "PUT" with length bytes of file
// from offset, or "POST"); returns the offset the main computer holds.
Result<int64_t> uploadPart(SyncPeer& peer, std::string_view method, const SyncChange& change, int64_t size,
                           int64_t offset, int64_t length, platform::File* file);

// Fills data with exactly length bytes of the main computer's file name from
// offset, whose whole size must be size. data's storage is reused.
Status downloadPart(SyncPeer& peer, std::string_view name, int64_t offset, int64_t size, int64_t length,
                    std::string& data);

// The target role: sets up the peer, the tree and the state folder, starts
// the reporter and runs cycles with a pause after each, for ever. Returns
// only a setup error. rt must be started.
Status runSyncTarget(http::Runtime& rt, const std::string& root, std::string_view address, std::string key);

}  // namespace mossdrop
