// Transfer stages: the on-disk partial copy of one file that arrives in
// pieces over several requests (browser chunk uploads, large sync uploads,
// large sync downloads).
//
// A stage is named after a key string that describes the whole transfer
// (which client, which file, which versions, which length), so every request
// and every restart of either side that concerns the same transfer finds the
// same stage and resumes at its end. Stage data lives in
// <root>/.mossdrop-sync/transfers/<sha256 of key>.part, holding the first N
// bytes of the file with no header and no gaps; N is the stage's offset. A
// committed browser upload leaves an empty receipt "<data file>.done".
//
// Locks: each stage uses one of 64 process-wide stage locks (chosen by the
// key digest's first byte; unrelated stages may share one). Lock order: a
// stage lock may be held when fileCommit is taken, never the opposite, and
// no code holds two stage locks at once. A streamed append (StageWriter)
// keeps the data file open across one request without the lock, and holds
// the stage against every other change meanwhile; no file handle stays open
// between requests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"
#include "synctree/tree.h"

namespace mossdrop {

// Stage data files and receipts older than this are deleted by a sweep.
inline constexpr std::chrono::hours kStageLifetime{168};
// Temporary files (".mossdrop-part-" names) anywhere in a tree older than
// this are deleted by the same sweep: no write takes that long without
// touching its file, so they are leftovers of a crash.
inline constexpr std::chrono::hours kPartFileLifetime{24};
// A sweep runs at most once per this many seconds per process.
inline constexpr int64_t kStageSweepPeriodSeconds = 3600;
inline constexpr size_t kStageLockCount = 64;

// The process-wide stage locks. A stage whose key digest begins with byte d
// uses element d mod 64.
std::array<std::mutex, kStageLockCount>& stageLocks();

// Unix time in whole seconds of the last sweep; 0 at start, so the first
// stage opened by the process sweeps. Only atomic loads and compare-and-swap.
inline std::atomic<int64_t> lastTransferCleanup{0};

// The result of an append: the stage length afterwards (or the unchanged
// length when nothing was written), and the error if any.
struct StageAppend {
  int64_t length = 0;
  Status status;
};

class StageWriter;

// A streamed append holds the stage (see StageWriter): the operation waits
// and tries again.
inline const Error errStageBusy("transfer stage busy");

// A stage: a small value copied freely, holding no open file.
struct TransferStage {
  std::string file;           // absolute path of the stage data file
  std::mutex* lock = nullptr;  // the stage lock, an element of stageLocks()

  // The number of bytes staged: 0 when the data file does not exist,
  // errSyncBlocked when something other than a regular file stands there.
  // While a streamed append holds the stage: its length before that chunk.
  // Takes no lock; hold lock when the answer must stay true while acting on
  // it.
  Result<int64_t> offset() const;

  // Appends data at offset while holding lock (REQUIRES: lock not held by
  // the caller). Below the current length: the chunk was staged already, the
  // current length is returned and nothing is written. Above it: the
  // current length with errSyncChanged (a gap would appear). Equal: the data
  // file is opened (created with mode 0600), appended to and closed. The
  // data is written behind (File::writeBehind): a stage filled by appends
  // keeps little of itself in memory.
  // errStageBusy while a streamed append holds the stage.
  StageAppend append(int64_t offset, std::string_view data) const;

  // The start of a streamed append: the same tests as append under lock
  // (REQUIRES: lock not held by the caller), and when offset is the current
  // length, a writer holding the stage with its data file open (created
  // with mode 0600). Without a writer, length and status are append's
  // answer for a chunk that is not written.
  struct Streamed;
  Streamed beginAppend(int64_t offset) const;

  // Whether a streamed append holds the stage. REQUIRES: lock held.
  bool streaming() const;

  // The receipt of a committed browser upload: the data file's path
  // followed by ".done".
  std::string receipt() const { return file + ".done"; }
};

// A chunk written into its stage while the chunk's body arrives. From
// beginAppend to finish the stage is held: appends and commits of it fail
// with errStageBusy and the sweep leaves it alone, so the data file has one
// writer, and nobody holding the stage lock sees a chunk half written.
class StageWriter {
 public:
  StageWriter(StageWriter&& other) noexcept;
  StageWriter& operator=(StageWriter&&) = delete;
  // An append that was not finished is cut back, as by finish(false).
  ~StageWriter();

  // Appends data to the chunk, without the lock: the stage is held.
  Status write(std::string_view data);

  // Ends the append under the stage lock (REQUIRES: lock not held by the
  // caller) and lets the stage go. When complete and every write and the
  // close succeeded, the chunk stays and the new length is returned;
  // otherwise the data file is cut back to its length before the chunk, so a
  // chunk goes in whole or not at all.
  StageAppend finish(bool complete);

 private:
  friend struct TransferStage;
  StageWriter(TransferStage stage, platform::File file, int64_t start);

  TransferStage stage_;
  std::optional<platform::File> file_;  // empty once finished
  int64_t start_ = 0;                   // the stage length before the chunk
  Status written_;                      // the first failed write
};

struct TransferStage::Streamed {
  int64_t length = 0;
  Status status;
  std::optional<StageWriter> writer;
};

// The stage for key in tree's transfers folder (created with mode 0700 when
// missing), sweeping stale stages and forgotten temporary files of the tree
// first when the last sweep is at least an hour old (then the calling
// request pays for it and waits; callers run this on the blocking pool).
// Never creates the data file. now is the current time; the overload
// without it uses the system clock.
Result<TransferStage> newTransferStage(const SyncTree& tree, std::string_view key);
Result<TransferStage> newTransferStage(const SyncTree& tree, std::string_view key,
                                       std::chrono::system_clock::time_point now);

// The sweep that newTransferStage runs: stale stages of tree's transfers
// folder (in stateDir, tree's state folder) and forgotten temporary files
// anywhere in tree, when the process's last sweep is at least an hour old.
// For callers that may go long without opening a stage, such as a target
// that moves only small files.
void sweepTransfersIfDue(const SyncTree& tree, const std::string& stateDir,
                         std::chrono::system_clock::time_point now);

// Deletes stage data files and receipts in dir whose modification time lies
// before cutoff, each under its stage lock (REQUIRES: no stage lock held).
// Anything else in dir (temporary files, foreign names, folders) is left
// alone, and every failure is ignored.
void cleanTransferStages(const std::string& dir, std::chrono::system_clock::time_point cutoff);

// Deletes the regular files named ".mossdrop-part-..." anywhere below root
// (the state folder included) whose modification time lies before cutoff.
// Symbolic links are never followed; every failure is ignored.
void cleanPartFiles(const std::string& root, std::chrono::system_clock::time_point cutoff);

// The key strings ("\0" is one zero byte):
// "browser\0<upload id>\0<destination rel>\0<declared size>"
std::string browserStageKey(std::string_view uploadId, std::string_view rel, int64_t size);
// "sync-upload\0<path>\0<X-Sync-Before>\0<X-Sync-After>\0<declared size>"
std::string syncUploadStageKey(std::string_view path, std::string_view before,
                               std::string_view after, int64_t size);
// "sync-download\0<path>\0<target's digest>\0<main computer's digest>\0<size>"
std::string syncDownloadStageKey(std::string_view path, std::string_view local,
                                 std::string_view remote, int64_t size);

// Installs a complete sync stage as the file name of tree. REQUIRES:
// stage.lock held by the caller for the whole call.
// - the path must pass checkedPath (errSyncBlocked otherwise);
// - no data file: an earlier commit succeeded (or nothing was staged), and
//   the result is whether the destination holds after (else errSyncChanged);
// - a length other than size: errSyncChanged, the stage remains;
// - data not hashing to after: the data file is deleted, errSyncChanged;
//   stagedDigest, when not empty, is the data's digest as the caller
//   computed it while writing every byte of the stage, and the data file is
//   not read again;
// - otherwise installSync(name, before, data file), which renames the data
//   file onto the destination under fileCommit when the destination still
//   has the digest before;
// - when the destination lies on another file system than the stage (a
//   folder mounted inside the tree), the data is copied into a temporary
//   file in the destination's folder instead, must hash to after there and
//   is installed by the same guarded rename; then the data file is deleted.
Status commitTransfer(const SyncTree& tree, const TransferStage& stage, std::string_view name,
                      std::string_view before, std::string_view after, int64_t size,
                      std::string_view stagedDigest = {});

}  // namespace mossdrop
