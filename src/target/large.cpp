/*
 * Moves large files in ranges whose size adapts to how fast each range went. An upload first asks
 * with HEAD how much of the file the main computer already holds. It then PUTs ranges from that
 * offset, moves on to each acknowledged offset, and finishes with POST. A download resumes from a
 * transfer stage keyed by the name, both digests and the size. It fetches byte ranges with Range
 * requests into two alternating buffers and appends each range to the stage on the blocking pool
 * while the next one downloads. After the last range, it saves any conflict copy and commits the
 * stage under the stage's lock.
 */
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "core/random.h"
#include "platform/paths.h"
#include "target/target.h"
#include "transfer/stage.h"

namespace mossdrop {

namespace {

using Clock = std::chrono::steady_clock;

// Halves a chunk size, but never goes below kMinChunk; a size of 10 gives max(5, kMinChunk).
int64_t halved(int64_t size) { return std::max(size / 2, kMinChunk); }

// Chunk requests set their own timeout, kChunkRequestLimit, and the bearer key on each request
// they build.
http::ClientRequest chunkRequest(const SyncPeer& peer, std::string_view method, std::string url) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.timeout = kChunkRequestLimit;
  req.headers.set("Authorization", "Bearer " + peer.key());
  return req;
}

}  // namespace

// A range that took over 8 seconds halves the size, and one under 2 seconds doubles it up to
// kMaxChunk; 2 to 8 seconds keeps it. So a range done in 1 second at size s gives min(2s,
// kMaxChunk).
int64_t adjustChunk(int64_t size, std::chrono::nanoseconds elapsed) {
  if (elapsed > std::chrono::seconds(8)) return halved(size);
  if (elapsed < std::chrono::seconds(2)) return std::min(size * 2, kMaxChunk);
  return size;
}

// HEAD and POST are sent with length 0 and no file, so they carry no body; PUT streams length
// bytes from offset. size is the whole file's size: it goes in the query and bounds the
// acknowledgment.
Result<int64_t> uploadPart(SyncPeer& peer, std::string_view method, const SyncChange& change, int64_t size,
                           int64_t offset, int64_t length, platform::File* file) {
  http::ClientRequest req = chunkRequest(
      peer, method,
      fmt::format("{}/chunks?offset={}&path={}&size={}", peer.address(), offset, queryEscape(change.name), size));
  std::unique_ptr<http::BodyReader> body;
  if (length > 0 && file != nullptr) {
    // Progress counts against the whole file size, with the same true flag that request uses for
    // file uploads.
    body = peer.progress().reader(peer.fileBody(*file, offset, length), size, true);
    req.body = body.get();
    req.contentLength = length;
  }
  // Before is the main computer's digest and after is the target's, as in the single-request PUT.
  req.headers.set("X-Sync-Before", change.remote);
  req.headers.set("X-Sync-After", change.local);
  auto response = peer.send(req);
  if (!response) return fail(response.error());
  peer.discard(*response);
  auto acknowledged = decimalHeader(*response, "X-Transfer-Offset");
  // The acknowledged offset must parse and lie within 0..size; for a 100-byte file, 100 is
  // accepted and 101 rejected.
  if (!acknowledged || *acknowledged < 0 || *acknowledged > size) {
    return fail(fmt::format("invalid upload acknowledgment for {}", quote(change.name)));
  }
  return *acknowledged;
}

Status uploadLarge(SyncPeer& peer, const SyncChange& change, platform::File& file, int64_t size) {
  auto offset = uploadPart(peer, "HEAD", change, size, 0, 0, nullptr);
  if (!offset) return fail(offset.error());
  if (*offset > 0) logInfo("SYNC", "resuming upload of {} at {}", quote(change.name), formatSize(*offset));
  while (*offset < size) {
    peer.progress().resume(*offset, size);
    Clock::time_point started = Clock::now();
    // The last range is shorter: with size 10, offset 8 and a chunk of 4, length is 2.
    int64_t length = std::min(peer.uploadChunk, size - *offset);
    auto acknowledged = uploadPart(peer, "PUT", change, size, *offset, length, &file);
    // A failed range halves the peer's chunk size, so later attempts send less, then abandons this
    // upload; a later call starts over with HEAD.
    if (!acknowledged) {
      peer.uploadChunk = halved(peer.uploadChunk);
      return fail(acknowledged.error());
    }
    // An acknowledgment that is not past the sent offset means no progress was made, so the loop
    // stops instead of resending the same range forever.
    if (*acknowledged <= *offset) return fail(errSyncChanged);
    // Only successful ranges adjust the size, timed from just before the PUT to its
    // acknowledgment.
    peer.uploadChunk = adjustChunk(peer.uploadChunk, Clock::now() - started);
    offset = acknowledged;
  }
  peer.progress().resume(size, size);
  // POST is sent only once every byte has been acknowledged.
  auto committed = uploadPart(peer, "POST", change, size, 0, 0, nullptr);
  if (!committed) return fail(committed.error());
  return {};
}

// Fills data with exactly length bytes of name starting at offset; size is the whole file's size
// expected in Content-Range.
Status downloadPart(SyncPeer& peer, std::string_view name, int64_t offset, int64_t size, int64_t length,
                    std::string& data) {
  http::ClientRequest req =
      chunkRequest(peer, "GET", fmt::format("{}/file?path={}", peer.address(), queryEscape(name)));
  // Identity encoding keeps the returned bytes aligned with the requested file offsets.
  req.headers.set("Accept-Encoding", "identity");
  // HTTP ranges are inclusive: offset 0 and length 4 give "bytes=0-3".
  req.headers.set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  auto response = peer.send(req);
  if (!response) return fail(response.error());
  // Requires 206 and an exactly matching Content-Range, such as "bytes 0-3/10" for offset 0,
  // length 4, size 10. A full 200 body, or a file whose size has changed, fails here.
  if (response->status != 206 ||
      response->headers.get("Content-Range") != fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size)) {
    return fail(fmt::format("main computer did not return the requested byte range for {}", quote(name)));
  }
  SyncReader body = peer.progress().reader(peer.bodyReader(*response), size, false);
  // One byte more than asked for shows a body that is too long.
  data.resize(static_cast<size_t>(length) + 1);
  size_t got = 0;
  // Stops at end of body or once length+1 bytes are in, so both short and overlong bodies show up
  // in got.
  while (got < data.size()) {
    auto n = body(std::span<char>(data.data() + got, data.size() - got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  // Both a short body and an overlong one fail; data is left holding what arrived.
  if (got != static_cast<size_t>(length)) return fail("unexpected EOF");
  return {};
}

Status SyncTarget::downloadLarge(const SyncChange& change, int64_t size) const {
  SyncPeer& p = *peer;
  auto stage = newTransferStage(tree, syncDownloadStageKey(change.name, change.local, change.remote, size));
  if (!stage) return fail(stage.error());
  // The stage's current length; a new stage starts at 0.
  auto offset = stage->offset();
  if (!offset) return fail(offset.error());
  if (*offset > 0) logInfo("SYNC", "resuming download of {} at {}", quote(change.name), formatSize(*offset));
  // Each range is written to the stage on the blocking pool while the next
  // one downloads into the other buffer; ranges go into the stage in order,
  // one at a time.
  std::array<std::string, 2> buffers;
  // turn alternates buffers 0, 1, 0, ... A buffer is refilled only after settle has waited for the
  // write that last used it.
  size_t turn = 0;
  std::future<StageAppend> writing;
  // Waits for the pending write, if any, and moves offset to the stage's length after it. get
  // empties the future, so a second call does nothing.
  auto settle = [&]() -> Status {
    if (!writing.valid()) return {};
    StageAppend appended = writing.get();
    if (!appended.status) return fail(appended.status.error());
    offset = appended.length;
    return {};
  };
  // A download that starts the stage hashes each range as it goes in, so the
  // commit need not read the whole file back; a resumed one leaves the
  // digest to the commit.
  std::optional<Sha256> digest;
  if (*offset == 0) digest.emplace();
  for (int64_t next = *offset; next < size;) {
    p.progress().resume(next, size);
    Clock::time_point started = Clock::now();
    int64_t length = std::min(p.downloadChunk, size - next);
    // The other buffer may still be in a write posted last round; this one's write was settled
    // before that write was posted.
    std::string& data = buffers[turn++ % buffers.size()];
    if (auto got = downloadPart(p, change.name, next, size, length, data); !got) {
      p.downloadChunk = halved(p.downloadChunk);
      (void)settle();
      return got;
    }
    p.downloadChunk = adjustChunk(p.downloadChunk, Clock::now() - started);
    if (auto st = settle(); !st) return st;
    // If the stage's length after the last write is not where this range starts, the range is
    // dropped, hashing stops, and the loop resumes from the stage's end.
    if (*offset != next) {
      digest.reset();
      next = *offset;  // the stage holds other than expected: go on from its end
      continue;
    }
    if (digest) digest->update(data);
    // The stage is copied into the task; data stays valid because buffers outlives every write,
    // and settle is called before each return.
    auto write = [stage = *stage, next, &data] { return stage.append(next, data); };
    writing = boost::asio::post(p.runtime().blocking(), boost::asio::use_future(std::move(write)));
    next += length;
  }
  // Waits for the final range's write before declaring progress complete.
  if (auto st = settle(); !st) return st;
  p.progress().resume(size, size);
  if (change.conflict) {
    if (auto st = saveConflict(change.name, change.local); !st) return st;
  }
  // An empty digest is passed when the download resumed or hashing was dropped.
  std::lock_guard lock(*stage->lock);
  return commitTransfer(tree, *stage, change.name, change.local, change.remote, size,
                        digest ? digest->finishHex() : std::string());
}

}  // namespace mossdrop
