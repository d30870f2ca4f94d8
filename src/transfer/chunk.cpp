#include "transfer/chunk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "core/log.h"
#include "core/scope_exit.h"
#include "http/origin.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "synctree/file_commit.h"
#include "synctree/sync_errors.h"

namespace mossdrop {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// A signed decimal integer as the whole text; nothing for anything else.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void setOffset(http::ResponseWriter& w, int64_t n) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Transfer-Offset", std::to_string(n));
}

}  // namespace

bool validDigest(std::string_view value) {
  if (value.size() != 64) return false;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<TransferRequest> readTransferRequest(const http::Request& r) {
  TransferRequest input;
  auto size = parseInt64(r.query("size"));
  if (!size || *size < 0) return fail("invalid transfer size");
  input.size = *size;
  if (r.method == "PUT") {
    auto offset = parseInt64(r.query("offset"));
    if (!offset || *offset < 0 || *offset > input.size) return fail("invalid transfer offset");
    input.offset = *offset;
    int64_t length = r.contentLength;
    if (length < 1 || length > kMaxChunkBytes || length > input.size - input.offset) {
      return fail("invalid chunk length");
    }
  }
  return input;
}

awaitable<void> syncHTTPError(http::ResponseWriter& w, const Error& err) {
  if (is(err, errSyncBlocked)) {
    co_await http::plainError(w, 403, "path is excluded from sync");
  } else if (is(err, errSyncChanged) || isNotExist(err)) {
    co_await http::plainError(w, 409, "file changed during sync");
  } else {
    logWarn("SYNC", "{}", err);
    co_await http::plainError(w, 500, "sync file operation failed");
  }
}

namespace {

// How a streamed chunk's body went.
enum class Received {
  whole,      // every declared byte arrived and was handed to the writer
  broken,     // the body ended early or the connection broke
  unwritten,  // a write failed; the writer holds the error
};

// Receives exactly length bytes (at least 1) of body into a stage through
// its writer. The bytes pass through two buffers of at most
// kChunkPieceBytes: while the blocking pool writes one piece, the next
// arrives in the other, so the network and the disk work at the same time.
// Nothing is opened or held before the first bytes arrive (start), the
// first buffer is allocated only then and the second when a piece is full,
// so a request that declares a large body and sends nothing holds no file
// and no memory for it.
class ChunkReceiver {
 public:
  ChunkReceiver(http::Runtime& rt, http::BodyReader& body, int64_t length)
      : rt_(rt), body_(body), length_(length),
        piece_(static_cast<size_t>(std::min<int64_t>(length, kChunkPieceBytes))) {}

  // Waits for the first bytes; false when the body ends or breaks first.
  awaitable<bool> start() {
    auto n = co_await body_.read(std::span<char>(first_.data(), std::min(first_.size(), piece_)));
    if (!n || *n == 0) co_return false;
    firstFill_ = *n;
    received_ = static_cast<int64_t>(*n);
    co_return true;
  }

  // After start: the whole body into writer.
  awaitable<Received> run(StageWriter& writer) {
    pieces_[0].data = std::make_unique_for_overwrite<char[]>(piece_);
    std::memcpy(pieces_[0].data.get(), first_.data(), firstFill_);
    pieces_[0].fill = firstFill_;
    if (!co_await fill(pieces_[0])) co_return Received::broken;
    for (int current = 0;; current = 1 - current) {
      Piece& full = pieces_[current];
      if (received_ == length_) {
        Status written = co_await http::runBlocking(rt_, [&] { return write(writer, full); });
        co_return written ? Received::whole : Received::unwritten;
      }
      Piece& next = pieces_[1 - current];
      if (!next.data) next.data = std::make_unique_for_overwrite<char[]>(piece_);
      auto executor = co_await asio::this_coro::executor;
      auto [order, writeFailure, written, fillFailure, filled] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(
                  rt_.blocking().get_executor(), [&]() -> awaitable<Status> { co_return write(writer, full); },
                  asio::deferred),
              asio::co_spawn(executor, fill(next), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      if (writeFailure || fillFailure) co_return Received::broken;
      if (!written) co_return Received::unwritten;
      if (!filled) co_return Received::broken;
    }
  }

  // After start: the rest of the body, read and dropped. A chunk that is not
  // written is still received whole before it is answered.
  awaitable<Received> drop() {
    Piece p;
    p.data = std::make_unique_for_overwrite<char[]>(piece_);
    while (received_ < length_) {
      if (!co_await fill(p)) co_return Received::broken;
      p.fill = 0;
    }
    co_return Received::whole;
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t fill = 0;
  };

  // Reads body into p until p is full or the declared length has arrived;
  // false when the body ends early or breaks.
  awaitable<bool> fill(Piece& p) {
    while (p.fill < piece_ && received_ < length_) {
      size_t room = std::min(piece_ - p.fill, static_cast<size_t>(length_ - received_));
      auto n = co_await body_.read(std::span<char>(p.data.get() + p.fill, room));
      if (!n || *n == 0) co_return false;
      p.fill += *n;
      received_ += static_cast<int64_t>(*n);
    }
    co_return true;
  }

  // Runs on the blocking pool: hands p to the writer and empties it.
  static Status write(StageWriter& writer, Piece& p) {
    Status st = writer.write(std::string_view(p.data.get(), p.fill));
    p.fill = 0;
    return st;
  }

  http::Runtime& rt_;
  http::BodyReader& body_;
  const int64_t length_;
  const size_t piece_;
  std::array<char, 4096> first_;
  size_t firstFill_ = 0;
  std::array<Piece, 2> pieces_;
  int64_t received_ = 0;
};

// Runs op on the blocking pool (or the commit thread) until its result is
// something other than errStageBusy. A streamed append holds a stage only
// while its body keeps arriving (a body that stops fails after the server's
// body timeout), so the wait ends with that body.
template <class Run, class Op>
auto untilStageFree(Run run, Op op) -> awaitable<std::invoke_result_t<Op&>> {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto result = co_await run(op);
    const Status& st = [&]() -> const Status& {
      if constexpr (std::is_same_v<decltype(result), Status>) {
        return result;
      } else {
        return result.status;
      }
    }();
    if (st || !is(st.error(), errStageBusy)) co_return result;
    asio::steady_timer pause(executor, std::chrono::milliseconds(std::min(5 << std::min(attempt, 5), 100)));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

awaitable<void> serveTransfer(http::Runtime& rt, http::ResponseWriter& w, http::Request& r,
                              const TransferStage& stage, TransferRequest input, TransferCommit commit) {
  auto onPool = [&rt](auto& op) { return http::runBlocking(rt, op); };
  int64_t n = 0;
  Status status;
  if (r.method == "PUT") {
    // The chunk goes into the stage as it arrives. A body that breaks off
    // takes its bytes back out, so the stage stays as the last answer
    // described it.
    const int64_t length = r.contentLength;
    ChunkReceiver receiver(rt, *r.body, length);
    Received received = Received::broken;
    if (co_await receiver.start()) {
      auto begun = co_await untilStageFree(onPool, [&] { return stage.beginAppend(input.offset); });
      if (!begun.writer) {
        // Staged already, a gap or an error: answered once the body is in.
        received = co_await receiver.drop();
        n = begun.length;
        status = begun.status;
      } else {
        received = co_await receiver.run(*begun.writer);
        auto appended =
            co_await http::runBlocking(rt, [&] { return begun.writer->finish(received != Received::broken); });
        n = appended.length;
        status = appended.status;
      }
    }
    if (received == Received::broken) {
      co_await http::plainError(w, 408, "incomplete chunk");
      co_return;
    }
  } else if (r.method == "HEAD") {
    auto offset = stage.offset();
    if (offset) {
      n = *offset;
    } else {
      status = fail(offset.error());
    }
  } else {
    // The commit may take fileCommit: it runs where every holder of that
    // lock runs, so no pool thread waits for it.
    auto onCommitThread = [&rt](auto& op) { return http::runCommit(rt, op); };
    status = co_await untilStageFree(onCommitThread, [&]() -> Status {
      std::lock_guard lock(*stage.lock);
      if (stage.streaming()) return fail(errStageBusy);
      return commit();
    });
    n = input.size;
  }
  setOffset(w, n);
  if (!status) {
    co_await syncHTTPError(w, status.error());
    co_return;
  }
  w.writeHeader(204);
}

Status commitBrowserUpload(const std::string& root, const std::string& rel, const TransferStage& stage,
                           int64_t size) {
  const std::string receipt = stage.receipt();
  if (platform::lstat(receipt)) return {};  // saved by an earlier POST
  auto staged = stage.offset();
  if (!staged) return fail(Error::join({staged.error(), errSyncChanged}));
  if (*staged != size) return fail(errSyncChanged);

  // The data goes in by renaming the stage's data file; when the destination
  // lies on another file system than the stage (a folder mounted inside the
  // shared folder), by renaming a copy made in the destination's folder.
  std::string source = stage.file;
  std::optional<WrittenTemp> copy;
  ScopeExit removeCopy([&] {
    if (copy) (void)platform::removeFile(copy->path);
  });
  for (;;) {
    std::unique_lock lock(fileCommit());
    auto destination = resolvePath(root, rel);
    if (!destination) return fail(destination.error());
    Status installed;
    if (size == 0) {
      installed = atomicSyncState(destination->full, "", platform::newFileMode());
    } else {
      // Staged private, installed with the mode any new file of the user gets.
      installed = platform::setMode(source, platform::newFileMode());
      if (installed) installed = platform::renameReplace(source, destination->full);
    }
    if (!installed) {
      if (copy || !platform::isCrossDevice(installed.error())) return installed;
      // The copy is long work: made outside fileCommit, and the destination
      // is resolved again before its rename.
      lock.unlock();
      auto data = openRegular(stage.file);
      if (!data) return fail(data.error());
      auto written = writeTempFile(platform::parentPath(destination->full),
                                   [&](std::span<char> buf) { return data->read(buf); });
      (void)data->close();
      if (!written) return fail(written.error());
      copy = std::move(*written);
      if (copy->size != size) return fail(errSyncChanged);
      source = copy->path;
      continue;
    }
    if (copy) {
      copy.reset();                            // renamed away
      (void)platform::removeFile(stage.file);  // the destination holds its data now
    }
    if (auto st = atomicSyncState(receipt, ""); !st) {
      logWarn("UPLOAD", "cannot record upload acknowledgment for {}: {}", quote(rel), st.error());
    }
    logSuccess("UPLOAD", "saved /{} ({})", rel, formatSize(size));
    return {};
  }
}

http::Handler browserChunkHandler(http::Runtime& rt, std::string root) {
  return [&rt, root = std::move(root)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    if (co_await http::refuseCrossOrigin(r, w, "UPLOAD")) co_return;
    std::string id = r.query("id");
    std::string name = r.query("name");
    auto input = readTransferRequest(r);
    if (!input || !validDigest(id) || !validName(name) || name.find(':') != std::string::npos ||
        reservedDeviceName(name) || name.ends_with(' ') || name.ends_with('.')) {
      co_await http::plainError(w, 400, "invalid upload");
      co_return;
    }
    auto folder = resolvePath(root, r.query("path"));
    if (!folder) {
      co_await http::plainError(w, 400, "invalid upload folder");
      co_return;
    }
    auto info = platform::stat(folder->full);
    if (!info || !info->isDir()) {
      co_await http::plainError(w, 400, "upload folder not found");
      co_return;
    }
    std::string rel = joinRel(folder->rel, name);
    SyncTree tree{root, "", nullptr};
    auto stage = co_await http::runBlocking(
        rt, [&] { return newTransferStage(tree, browserStageKey(id, rel, input->size)); });
    if (!stage) {
      co_await syncHTTPError(w, stage.error());
      co_return;
    }
    if (r.method == "HEAD" && platform::lstat(stage->receipt())) {
      setOffset(w, input->size);
      w.writeHeader(204);
      co_return;
    }
    auto commit = [&root, &rel, size = input->size, stage = *stage]() -> Status {
      return commitBrowserUpload(root, rel, stage, size);
    };
    co_await serveTransfer(rt, w, r, *stage, *input, commit);
  };
}

http::Handler syncChunkHandler(http::Runtime& rt, SyncTree tree) {
  return [&rt, tree = std::move(tree)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string name = r.query("path");
    std::string before(r.headers.get("X-Sync-Before"));
    std::string after(r.headers.get("X-Sync-After"));
    auto input = readTransferRequest(r);
    if (!input || input->size < kLargeFileSize || !validDigest(after) ||
        (!before.empty() && !validDigest(before))) {
      co_await http::plainError(w, 400, "invalid sync transfer");
      co_return;
    }
    auto stage = co_await http::runBlocking(rt, [&]() -> Result<TransferStage> {
      if (auto full = tree.checkedPath(name); !full) return fail(full.error());
      return newTransferStage(tree, syncUploadStageKey(name, before, after, input->size));
    });
    if (!stage) {
      co_await syncHTTPError(w, stage.error());
      co_return;
    }
    int64_t size = input->size;
    auto commit = [&tree, &name, &before, &after, size, stage = *stage]() -> Status {
      return commitTransfer(tree, stage, name, before, after, size);
    };
    co_await serveTransfer(rt, w, r, *stage, *input, commit);
  };
}

}  // namespace mossdrop
