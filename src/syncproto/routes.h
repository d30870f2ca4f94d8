// The sync API of the main computer: its identity, the routes under
// "/sync/v1" and their handlers. The handlers are thin: the sync tree does
// the file work (path checks, digests, atomic installs under fileCommit),
// the chunk protocol the resumable uploads.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "http/router.h"
#include "http/runtime.h"
#include "synctree/tree.h"
#include "syncproto/reports.h"

namespace mossdrop {

// The file in the state folder that holds the host ID.
inline constexpr std::string_view kHostIDFile = "host-id";

// The main computer's host ID from stateDir/host-id: 64 hexadecimal digits,
// made from 32 random bytes and stored (atomically) when the file is
// missing, empty or not a regular file. Any other content, a trailing line
// feed included, fails with "invalid sync host ID".
Result<std::string> loadHostID(const std::string& stateDir);

// Builds the sync tree of root (executable: the client executable's path,
// may be empty), loads the host ID and registers the sync routes on router:
// POST and GET "/sync/v1/status" (reports; the GET without key check),
// GET "/sync/v1/manifest", GET "/sync/v1/file", HEAD, PUT and POST
// "/sync/v1/chunks", PUT and DELETE "/sync/v1/file". reports must outlive
// the router, rt the handlers. Errors of the state folder and the host ID
// are returned.
Status registerSyncWithReports(http::Runtime& rt, http::Router& router, const std::string& root,
                               const std::string& executable, std::string_view key, SyncReports& reports);

// The handlers, without the key check.

// GET "/sync/v1/manifest": the file list of a scan that began after the
// request arrived, with "id" hostID and "chunks" true. Requests that arrive
// while a scan runs share the next scan.
http::Handler syncManifestHandler(http::Runtime& rt, SyncTree tree, std::string hostID);

// GET "/sync/v1/file?path=P": the file P as the tree opened it (so the bytes
// come from the file whose identity was checked), with "X-Sync-Size", byte
// ranges and conditional requests; never compressed.
http::Handler syncDownloadHandler(http::Runtime& rt, SyncTree tree);

// PUT "/sync/v1/file?path=P": installs the body as P when it hashes to
// "X-Sync-After" and P has "X-Sync-Before" ("": P must not exist). The body
// streams into a staged copy on the blocking pool; the install runs on the
// commit thread.
http::Handler syncUploadHandler(http::Runtime& rt, SyncTree tree);

// DELETE "/sync/v1/file?path=P": removes P when it has "X-Sync-Before".
http::Handler syncRemoveHandler(http::Runtime& rt, SyncTree tree);

}  // namespace mossdrop
