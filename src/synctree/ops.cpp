// The digest-guarded operations of the sync tree and its hidden state.
#include <fmt/format.h>

#include "core/random.h"
#include "core/scope_exit.h"
#include "platform/paths.h"
#include "synctree/file_commit.h"
#include "synctree/ignore.h"
#include "synctree/tree.h"

namespace mossdrop {

namespace {

// Bytes per reader call in writeTempFile, 1,048,576. A reader may return fewer.
constexpr size_t kCopyBuffer = 1 << 20;

}  // namespace

// One process-wide mutex, created on first use. It serialises the check, digest comparison and
// rename or delete of installSync and remove, so two callers cannot both see the expected digest
// and both act on it.
std::mutex& fileCommit() {
  static std::mutex mu;
  return mu;
}

// Refuses unsafe names and the executable itself, compared in lower case. It then resolves name
// under root and walks the path, reading each folder's ignore file from disk at call time.
Result<std::string> SyncTree::checkedPath(std::string_view name) const {
  if (!safeSyncPath(name)) return fail(errSyncBlocked);
  if (!executable.empty() && lowerText(name) == lowerText(executable)) return fail(errSyncBlocked);
  auto resolved = resolvePath(root, name);
  if (!resolved) return fail(resolved.error());

  // The ignore files along the path as they are on disk now; the verdict is
  // the one a scan reaches, and a folder on the way that is ignored refuses
  // everything below it.
  IgnoreRules rules;
  std::string base = ".";
  size_t start = 0;
  // Each pass loads base's ignore file, then tests base's child on the path: as a folder while
  // components remain, as a file at the end. For "sub/secret/inner.txt" the top's rules test
  // "sub", then sub's rules test "sub/secret" as a folder and refuse it.
  for (;;) {
    auto text = readIgnoreFile(platform::joinPath(platform::joinPath(root, base), kIgnoreFileName));
    if (!text) return fail(text.error());
    if (!text->empty()) rules.set(base, parseIgnore(*text));
    size_t slash = name.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view part = name.substr(start, last ? std::string_view::npos : slash - start);
    // next is relative to the top. For first-level names the "." base drops out, so "x" stays "x"
    // and does not become "./x".
    std::string next = base == "." ? std::string(part) : base + "/" + std::string(part);
    if (rules.ignored(next, !last)) return fail(errSyncBlocked);
    if (last) break;
    base = std::move(next);
    start = slash + 1;
  }
  return std::move(resolved->full);
}

Result<platform::File> SyncTree::open(std::string_view name) const {
  auto full = checkedPath(name);
  if (!full) return fail(full.error());
  return openRegular(*full);
}

// Copies the reader into a new temporary in dir and hashes each chunk, so the digest covers
// exactly the bytes written. A zero-byte read ends the copy. A read error, write error or failed
// close removes the temporary.
Result<WrittenTemp> writeTempFile(const std::string& dir, const SyncReader& reader) {
  auto temp = platform::createTempFile(dir);
  if (!temp) return fail(temp.error());
  // Stays armed until success, so every early return deletes the half-written temporary.
  ScopeExit removeTemp([&] { (void)platform::removeFile(temp->path); });
  // Left uninitialised because only the n bytes a reader fills are ever used.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  Sha256 hash;
  int64_t size = 0;
  Status copied;
  for (;;) {
    auto n = reader(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    hash.update(chunk);
    if (copied = temp->file.writeAll(chunk); !copied) break;
    size += static_cast<int64_t>(*n);
  }
  // Closed even after a failed copy. The two statuses are joined so a close error is not hidden by
  // a copy error or lost after a successful copy.
  Status closed = temp->file.close();
  if (auto st = joinStatus(copied, closed); !st) return fail(st.error());
  // The temporary now belongs to the caller through WrittenTemp.
  removeTemp.release();
  return WrittenTemp{std::move(temp->path), size, hash.finishHex()};
}

// Creates the target's parent folders and writes the temporary beside the target, so the later
// rename stays inside one folder.
Result<WrittenTemp> SyncTree::stage(std::string_view name, const SyncReader& reader) const {
  auto full = checkedPath(name);
  if (!full) return fail(full.error());
  std::string dir = platform::parentPath(*full);
  if (auto st = platform::makeDirAll(dir, 0755); !st) return fail(st.error());
  return writeTempFile(dir, reader);
}

Status SyncTree::receive(std::string_view name, std::string_view before, std::string_view after,
                         const SyncReader& reader) const {
  // Copy and hash outside fileCommit: only the comparison and the rename of
  // installSync run under it.
  auto temp = stage(name, reader);
  if (!temp) return fail(temp.error());
  return installStaged(name, before, after, *temp);
}

Status SyncTree::installStaged(std::string_view name, std::string_view before, std::string_view after,
                               const WrittenTemp& staged) const {
  ScopeExit removeTemp([&] { (void)platform::removeFile(staged.path); });
  // The digest of the bytes actually received must equal after. An empty after never equals a hex
  // digest, so it always ends here with errSyncChanged.
  if (staged.digest != after) return fail(errSyncChanged);
  Status installed = installSync(name, before, staged.path);
  if (installed) removeTemp.release();  // renamed away: nothing left to delete
  return installed;
}

// The path is checked again under fileCommit because ignore files may have changed since staging.
// The current content must match before; the tests show that an empty before requires the file to
// be absent. Only then is the mode set and the rename done. On a refusal the staged file is left
// for the caller.
Status SyncTree::installSync(std::string_view name, std::string_view before,
                             const std::string& staged) const {
  std::lock_guard lock(fileCommit());
  auto full = checkedPath(name);
  if (!full) return fail(full.error());
  if (auto st = checkDigest(*full, before); !st) return st;
  // Written private, installed with the mode any new file of the user gets.
  if (auto st = platform::setMode(staged, platform::newFileMode()); !st) return st;
  return platform::renameReplace(staged, *full);
}

// Uses the same checked, digest-compared step under fileCommit as installSync, then deletes the
// file and prunes parents left empty.
Status SyncTree::remove(std::string_view name, std::string_view before) const {
  std::lock_guard lock(fileCommit());
  auto full = checkedPath(name);
  if (!full) return fail(full.error());
  if (auto st = checkDigest(*full, before); !st) return st;
  if (auto st = platform::removeFile(*full); !st) return st;

  // Folders that the deletion left empty go too, up to but never the root.
  const std::string top = platform::cleanPath(root);
  std::string parent = platform::parentPath(*full);
  // Climbs while the parent lies strictly below root. For a/b/c.txt it tries a/b, then a, and
  // stops at the first that is not a folder or will not go, such as one still holding a
  // .gitignore.
  while (parent != top && parent.starts_with(top) && parent.size() > top.size()) {
    auto info = platform::lstat(parent);
    if (!info || !info->isDir()) break;
    if (!platform::removeDir(parent)) break;  // not empty
    parent = platform::parentPath(parent);
  }
  return {};
}

// Creates the state folder with mode 0700 or accepts an existing one. lstat then rejects a file or
// link in its place.
Result<std::string> SyncTree::stateDir() const {
  std::string dir = platform::joinPath(root, kSyncStateDir);
  if (auto st = platform::makeDir(dir, 0700); !st && !isExist(st.error())) return fail(st.error());
  auto info = platform::lstat(dir);
  if (!info) return fail(info.error());
  if (!info->isDir()) return fail(fmt::format("{} must be a directory", dir));
  return dir;
}

// Writes data to a temporary in full's folder, sets mode, flushes data only when flush asks, then
// renames over full. Readers see either the old or the new content whole. Any failure removes the
// temporary.
Status atomicSyncState(const std::string& full, std::string_view data, uint32_t mode, StateFlush flush) {
  auto temp = platform::createTempFile(platform::parentPath(full));
  if (!temp) return fail(temp.error());
  ScopeExit removeTemp([&] { (void)platform::removeFile(temp->path); });
  Status written = temp->file.writeAll(data);
  if (written) written = temp->file.setMode(mode);
  if (written && flush == StateFlush::data) written = temp->file.syncData();
  Status closed = temp->file.close();
  if (auto st = joinStatus(written, closed); !st) return st;
  Status renamed = platform::renameReplace(temp->path, full);
  if (renamed) removeTemp.release();
  return renamed;
}

}  // namespace mossdrop
