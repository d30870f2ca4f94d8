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
// A PUT body reaches the disk in pieces of this size: memory per request
// stays at this, whatever length the request declares.
inline constexpr size_t kChunkPieceBytes = 512 * 1024;

struct TransferRequest {
  int64_t size = 0;    // declared total length of the file
  int64_t offset = 0;  // where a PUT body belongs; 0 for HEAD and POST
};

// Reads "size" (and, for PUT, "offset" and the declared body length) from a
// request: "invalid transfer size", "invalid transfer offset" or "invalid
// chunk length".
Result<TransferRequest> readTransferRequest(const http::Request& r);

// True for exactly 64 hexadecimal digits, either case.
bool validDigest(std::string_view value);

// The answer for an error of a stage or sync-tree operation: 403 for
// errSyncBlocked, 409 for errSyncChanged or a missing file or folder, else a
// WARN line and 500. Headers set before stay.
boost::asio::awaitable<void> syncHTTPError(http::ResponseWriter& w, const Error& err);

// Finishes a transfer; runs on the runtime's commit thread with the stage
// lock held, so it may take fileCommit.
using TransferCommit = std::function<Status()>;

// Performs the request's method on the stage and writes the whole answer:
// 204 with "Cache-Control: no-store" and "X-Transfer-Offset", or the error.
// A PUT body is received into a temporary file beside the stage through a
// fixed buffer, then appended whole; a body that ends early changes nothing
// and is answered 408. Disk work runs on rt's blocking pool, the commit on
// its commit thread.
boost::asio::awaitable<void> serveTransfer(http::Runtime& rt, http::ResponseWriter& w, http::Request& r,
                                           const TransferStage& stage, TransferRequest input, TransferCommit commit);

// The commit of a browser upload of size bytes staged in stage, to be saved
// as rel of the shared folder root; REQUIRES: stage's lock held. Nothing to
// do when the receipt exists; errSyncChanged while the stage is short.
// Under fileCommit the destination is resolved again and the data file is
// renamed onto it (an empty file written for size 0) with the mode of a new
// file; when the destination lies on another file system the data is first
// copied into its folder. Then the receipt is written.
Status commitBrowserUpload(const std::string& root, const std::string& rel, const TransferStage& stage,
                           int64_t size);

// HEAD, PUT and POST on "/upload/chunk": a browser upload into a folder of the
// shared folder root, identified by the client's upload id, folder, name and
// size. The finished file replaces one of the same name.
http::Handler browserChunkHandler(http::Runtime& rt, std::string root);

// HEAD, PUT and POST of the sync flavour: a large file of tree sent in chunks,
// installed only when it hashes to "X-Sync-After" and the file it replaces
// still has "X-Sync-Before". The caller checks the sync key.
http::Handler syncChunkHandler(http::Runtime& rt, SyncTree tree);

}  // namespace mossdrop
