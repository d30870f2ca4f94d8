/*
 * Carries out one planned change on the target. apply picks an upload, a remote delete, a download
 * or a local removal from the change's direction and digests. When chunks is set, files of
 * kLargeFileSize or more go through the ranged upload and download paths. Before a conflicting
 * download replaces the target's file, saveConflict copies the target's version into a new,
 * randomly named folder under the state directory. Each branch logs success only after its peer
 * call or tree operation has returned without error.
 */
#include "target/target.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/log.h"
#include "core/random.h"

namespace mossdrop {

namespace {

// Returns the part after the last '/', or the whole name when there is none; "a/b/c.txt" gives
// "c.txt".
std::string_view baseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The target file is opened before any folder is made, so a failed open leaves no empty folder
// behind.
Status SyncTarget::saveConflict(std::string_view name, std::string_view digest) const {
  auto file = tree.open(name);
  if (!file) return fail(file.error());
  std::string folder;
  // Draws a new random suffix only while the name already exists; any other makeDir error ends the
  // call.
  while (true) {
    folder = platform::joinPath(stateDir, fmt::format("conflict-{}", randomU32()));
    auto made = platform::makeDir(folder, 0700);
    if (made) break;
    if (!isExist(made.error())) return fail(made.error());
  }
  // A throwaway tree rooted at the new folder receives the target's bytes under their base name,
  // so the copy never touches the synced folder.
  SyncTree copyTree{folder, "", nullptr};
  Status copied = copyTree.receive(baseName(name), "", digest,
                                   [&](std::span<char> buf) { return file->read(buf); });
  (void)file->close();
  // A failed copy removes its folder; the removal's own result is dropped so the copy's error is
  // what returns.
  if (!copied) {
    (void)platform::removeDir(folder);
    return copied;
  }
  logWarn("SYNC", "both computers changed {}; saved the target copy to {}", quote(name),
          platform::joinPath(folder, baseName(name)));
  return {};
}

Status SyncTarget::apply(const SyncChange& change, bool chunks, int64_t remoteSize) const {
  SyncPeer& p = *peer;
  // toMain with a target digest means there is a file to send; toMain with an empty target digest
  // falls through to the remote DELETE below.
  if (change.toMain && !change.local.empty()) {
    auto file = tree.open(change.name);
    if (!file) return fail(file.error());
    if (chunks) {
      auto info = file->info();
      if (!info) return fail(info.error());
      // Only files of at least kLargeFileSize take uploadLarge; smaller files, and every file when
      // chunks is false, go as one PUT.
      if (info->size >= kLargeFileSize) {
        if (auto st = uploadLarge(p, change, *file, info->size); !st) return st;
        logSuccess("SYNC", "sent {} to main computer", quote(change.name));
        return {};
      }
    }
    auto response = p.request("PUT", "/file", change.name, change.remote, change.local, &*file);
    if (!response) return fail(response.error());
    // The response body is read to its end and dropped so the exchange completes before success is
    // logged.
    p.discard(*response);
    logSuccess("SYNC", "sent {} to main computer", quote(change.name));
    return {};
  }
  if (change.toMain) {
    auto response = p.request("DELETE", "/file", change.name, change.remote, "");
    if (!response) return fail(response.error());
    p.discard(*response);
    logSuccess("SYNC", "removed {} on main computer", quote(change.name));
    return {};
  }
  // For changes coming from the main computer, a non-empty remote digest means a download and an
  // empty one means a local removal.
  if (!change.remote.empty()) {
    if (chunks && remoteSize >= kLargeFileSize) {
      if (auto st = downloadLarge(change, remoteSize); !st) return st;
      logSuccess("SYNC", "received {} from main computer", quote(change.name));
      return {};
    }
    auto response = p.request("GET", "/file", change.name, "", "");
    if (!response) return fail(response.error());
    // Progress is measured against X-Sync-Size when it parses as a decimal, otherwise against the
    // response's content length.
    SyncReader body = p.progress().reader(
        p.bodyReader(*response), decimalHeader(*response, "X-Sync-Size").value_or(response->contentLength), false);
    // The conflict copy is taken after the GET has answered but before receive replaces the
    // target's file.
    if (change.conflict) {
      if (auto st = saveConflict(change.name, change.local); !st) return st;
    }
    if (auto st = tree.receive(change.name, change.local, change.remote, body); !st) return st;
    logSuccess("SYNC", "received {} from main computer", quote(change.name));
    return {};
  }
  if (auto st = tree.remove(change.name, change.local); !st) return st;
  logSuccess("SYNC", "removed {} on target", quote(change.name));
  return {};
}

}  // namespace mossdrop
