// The sync tree: one synchronised folder seen as a set of regular files, each
// named by its "/"-separated path relative to the folder and identified by
// the SHA-256 digest of its content (64 lower-case hexadecimal digits,
// compared as exact text; where an operation expects a digest, "" means "no
// such file").
//
// This header holds the tree value, the rule for which paths may ever be
// synchronised, the scan with its short-lived digest cache, the digest
// helpers, and the digest-guarded operations that every change of a
// synchronised folder goes through.
//
// Thread safety: SyncTree is a small value copied freely; all copies share
// one SyncScanCache. Scans of one cache run one after another (its mu is held
// for a whole scan), and callers that arrive while one runs share the next
// one. installSync and remove run their compare-and-change under fileCommit
// (file_commit.h); nothing else here takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"
#include "synctree/sync_errors.h"

namespace mossdrop {

// A regular file of at least this many bytes is "large": only large files are
// digest-cached, listed under Large and moved in chunks.
inline constexpr int64_t kLargeFileSize = 2097152;
// A cached digest is reused for at most this long after the file was read.
inline constexpr std::chrono::seconds kDigestReuseLimit{60};
// The hidden state folder directly inside a tree's root.
inline constexpr std::string_view kSyncStateDir = ".mossdrop-sync";

// A pull reader: fills a prefix of buf and returns how many bytes it wrote,
// 0 at the end of the data. The HTTP layer adapts request bodies to it.
using SyncReader = std::function<Result<size_t>(std::span<char>)>;

// The file list of a folder. The scan fills Files, Ignore, Skip and Large;
// the caller sets ID and Chunks. (Its JSON form lives with the sync API.)
struct SyncManifest {
  std::string ID;
  // Relative path to digest, for every synchronised regular file.
  std::map<std::string, std::string> Files;
  // Folder path (on-disk case, "." for the root) to the full text of its
  // non-empty ignore file.
  std::map<std::string, std::string> Ignore;
  // Paths that exist but take no part in sync: the executable first, then in
  // walk order every entry that is neither a regular file nor a folder, and
  // every ignored folder.
  std::vector<std::string> Skip;
  // Relative path to size, for every listed large file.
  std::map<std::string, int64_t> Large;
  bool Chunks = false;
};

// The outcome of one scan, shared read-only by every caller that waited for
// it.
using SharedScan = std::shared_ptr<const Result<SyncManifest>>;
// Receives a shared scan; called exactly once.
using ScanDone = std::function<void(SharedScan)>;

struct CachedSyncFile {
  platform::FileInfo info;  // as the scan listed it
  std::string digest;
  std::chrono::steady_clock::time_point hashed;  // when the file was read
};

// The time source of digest ages.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What scans report while they run, for a progress display. Calls come from
// the scanning thread.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // A scan begins (its cache's mu is held).
  virtual void scanBegun() {}
  // A file's content was read and hashed: size bytes (as listed) under the
  // relative path name. Files whose cached digest is reused are not
  // reported. The scan then reads the file's metadata again to confirm that
  // it did not change while it was read.
  virtual void fileHashed(const std::string& /*name*/, int64_t /*size*/) {}
};

// The digests of large files from the last successful scan of a tree, and
// the callers waiting for its next scan.
struct SyncScanCache {
  // clock times the hashing of files and judges the age of cached digests
  // (null means steady_clock::now); observer, when given, hears of every
  // scan of this cache and must outlive it.
  explicit SyncScanCache(SteadyClock clock = nullptr, ScanObserver* observer = nullptr);

  // Held for the whole of a scan, so scans of one tree never overlap.
  std::mutex mu;
  // GUARDED_BY(mu). Replaced at the end of each successful scan.
  std::map<std::string, CachedSyncFile> files;
  const SteadyClock clock;  // never null
  ScanObserver* const observer;

  // Guards the two fields below; never held during a scan, and never taken
  // while mu is held.
  std::mutex waitMu;
  // GUARDED_BY(waitMu). True while some thread runs scan rounds.
  bool scanning = false;
  // GUARDED_BY(waitMu). Callers that arrived after the running round began;
  // the next round serves all of them.
  std::vector<ScanDone> waiting;
};

// A temporary file written and hashed in full.
struct WrittenTemp {
  std::string path;
  int64_t size = 0;
  std::string digest;
};

struct SyncTree {
  std::string root;  // absolute path of the synchronised folder
  // The program's executable relative to root with "/" separators when it
  // lies inside root, else "". Never synchronised.
  std::string executable;
  // Shared digest cache; null for a one-off tree (a scan then uses a fresh
  // cache of its own).
  std::shared_ptr<SyncScanCache> scans;

  // Lists the folder: each folder before its contents, entries in ascending
  // byte order, links never followed, ignore files honoured as they are
  // found. Large files whose cached digest is under 60 seconds old and whose
  // size, modification time and identity are unchanged are not read again.
  // A file that changes while it is read ends the scan with errSyncChanged.
  // After an error the cache is left as it was.
  //
  // A scan begins after the call; when one is running already, the call
  // waits for it and shares the one after it with every caller that arrived
  // meanwhile (scanShared), so N concurrent callers cost at most two scans.
  Result<SyncManifest> scan() const;

  // The same without waiting: done receives the result of a scan that began
  // after this call. When no scan is running the scan runs on the calling
  // thread, followed by one more round for the callers that arrived during
  // it, and so on until none is left; otherwise the call only enqueues done,
  // which the thread running the scans calls later. done runs outside every
  // lock of the cache. A tree without a cache scans on the spot. done must
  // not call scan(): it would wait for the thread that runs it.
  void scanShared(ScanDone done) const;

  // The absolute path of the relative path name, or errSyncBlocked when name
  // may not be synchronised, is the executable (any case), or is ignored by
  // the ignore files on disk now, itself or through a folder on its way (the
  // last component is judged as a file). Errors of resolvePath (such as a
  // link on the way) and of reading an ignore file are returned. No lock.
  Result<std::string> checkedPath(std::string_view name) const;

  // checkedPath, then openRegular. No lock.
  Result<platform::File> open(std::string_view name) const;

  // Writes the file name from reader: the data goes to a temporary file in
  // the destination's folder while it is hashed (outside any lock), must hash
  // to after, and is then installed with installSync(name, before, ...).
  // A digest other than after gives errSyncChanged. No temporary file is
  // left behind on any way out.
  Status receive(std::string_view name, std::string_view before, std::string_view after,
                 const SyncReader& reader) const;

  // The first half of receive: checks name (checkedPath), creates the
  // missing folders above it and writes reader into a temporary file in the
  // destination's folder while hashing it. No lock. The caller installs the
  // file with installStaged.
  Result<WrittenTemp> stage(std::string_view name, const SyncReader& reader) const;

  // The second half: a staged file that hashes to after is installed with
  // installSync(name, before, ...); otherwise errSyncChanged. The staged
  // file is gone afterwards on every way out.
  Status installStaged(std::string_view name, std::string_view before, std::string_view after,
                       const WrittenTemp& staged) const;

  // Under fileCommit: checks the path again, requires the current file to
  // have the digest before (to be absent when before is ""), else
  // errSyncChanged, gives staged the mode of a new file (newFileMode) and
  // renames the complete file staged over it. staged must lie on the
  // destination's file system: otherwise the rename fails with an error
  // that platform::isCrossDevice recognises.
  Status installSync(std::string_view name, std::string_view before, const std::string& staged) const;

  // Under fileCommit: checks the path, requires the digest before (a missing
  // file never matches a non-empty before: errSyncChanged), deletes the file
  // and then every folder that became empty on the way up, never root.
  Status remove(std::string_view name, std::string_view before) const;

  // root/.mossdrop-sync, created with mode 0700 when missing. Fails with
  // "<path> must be a directory" when something else stands there.
  Result<std::string> stateDir() const;
};

// A tree for root with a new, empty cache. executable is the path of an
// executable as the caller knows it (relative to the working folder or
// absolute); it becomes the tree's executable when it lies inside root.
SyncTree newSyncTree(std::string root, std::string_view executable);

// Whether the relative path name may ever be synchronised: a valid UTF-8
// "/"-separated relative path without empty, "." or ".." components, "\",
// ":" or NUL; no reserved device name, no component ending in a space or a
// dot, no internal name, no ".git" or "mossdrop.exe" (any case).
bool safeSyncPath(std::string_view name);

// Same size, same modification time and same file identity.
bool sameSyncVersion(const platform::FileInfo& a, const platform::FileInfo& b);

// Opens a regular file for reading. errSyncBlocked when full is not a regular
// file (a link, a folder, a device); errSyncChanged when the opened file is
// not the one that was examined (the path was swapped in between).
Result<platform::File> openRegular(const std::string& full);

// The SHA-256 of everything the reader yields, streamed through a fixed
// buffer, or the first read error.
Result<std::string> contentDigest(const SyncReader& reader);
// The same over an open file from its current position.
Result<std::string> contentDigest(platform::File& file);

// openRegular, contentDigest, close.
Result<std::string> fileDigest(const std::string& full);

// Succeeds when the file at full has the digest expected (exact text), or
// when it does not exist and expected is "". Otherwise errSyncChanged;
// errSyncBlocked when a folder, link or special file stands at full; other
// errors as they come.
Status checkDigest(const std::string& full, std::string_view expected);

// Replaces the file full with data through a temporary file in its folder
// and one rename, so readers see the old file or the new one. With
// StateFlush::data the new content reaches stable storage before the
// rename, so a power loss leaves the old file or the complete new one, never
// an empty one. No temporary file is left behind. The file gets the
// permission bits mode: private unless the caller asks otherwise.
enum class StateFlush { none, data };
Status atomicSyncState(const std::string& full, std::string_view data, uint32_t mode = 0600,
                       StateFlush flush = StateFlush::none);

// A temporary file written by writeTempFile: its path, length and digest.
// Copies everything reader yields into a new temporary file in dir
// (".mossdrop-part-" name, mode 0600) while hashing it, and closes it. On
// success the caller owns the file and removes it on every way out; on
// failure nothing is left behind.
Result<WrittenTemp> writeTempFile(const std::string& dir, const SyncReader& reader);

}  // namespace mossdrop
