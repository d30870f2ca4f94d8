// The chunk protocol: one URL, three methods. HEAD tells how many bytes the
// server holds for a transfer, PUT delivers the next piece at a stated
// offset, POST finishes. Everything about a transfer lives in its stage, so
// it survives dropped connections and restarts of either side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "synctree/tree.h"
#include "transfer/stage.h"

namespace mossdrop {

// The largest chunk one PUT may carry.
inline constexpr int64_t kMaxChunkBytes = 8 * 1024 * 1024;

struct transferRequest {
  int64_t size = 0;    // declared total length of the file
  int64_t offset = 0;  // where a PUT body belongs; 0 for HEAD and POST
};

// Reads "size" (and, for PUT, "offset" and the declared body length) from a
// request: "invalid transfer size", "invalid transfer offset" or "invalid
// chunk length".
Result<transferRequest> readTransferRequest(const http::Request& r);

// True for exactly 64 hexadecimal digits, either case.
bool validDigest(std::string_view value);

// The answer for an error of a stage or sync-tree operation: 403 for
// errSyncBlocked, 409 for errSyncChanged or a missing file or folder, else a
// WARN line and 500. Headers set before stay.
boost::asio::awaitable<void> syncHTTPError(http::ResponseWriter& w, const Error& err);

// Finishes a transfer; runs on the blocking pool with the stage lock held.
using transferCommit = std::function<Status()>;

// Performs the request's method on the stage and writes the whole answer:
// 204 with "Cache-Control: no-store" and "X-Transfer-Offset", or the error.
boost::asio::awaitable<void> serveTransfer(http::ResponseWriter& w, http::Request& r, const transferStage& stage,
                                           transferRequest input, transferCommit commit);

// HEAD, PUT and POST on "/upload/chunk": a browser upload into a folder of the
// shared folder root, identified by the client's upload id, folder, name and
// size. The finished file replaces one of the same name.
http::Handler browserChunkHandler(std::string root);

// HEAD, PUT and POST of the sync flavour: a large file of tree sent in chunks,
// installed only when it hashes to "X-Sync-After" and the file it replaces
// still has "X-Sync-Before". The caller checks the sync key.
http::Handler syncChunkHandler(syncTree tree);

}  // namespace mossdrop
