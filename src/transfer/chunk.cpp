#include "transfer/chunk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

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

using boost::asio::awaitable;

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

// A PUT body that was received whole into a temporary file beside the stage,
// or why not.
struct ReceivedChunk {
  std::optional<platform::TempFile> temp;  // the data, closed; removed by the caller
  bool complete = false;                   // false: the body ended early or broke
  Status status;                           // a failure to write the temporary file
};

// Receives exactly length bytes (at least 1) of body into a temporary file
// in dir. The bytes pass through one buffer of at most kChunkPieceBytes that
// is allocated only when the first of them arrive, so a request that
// declares a large body and sends nothing holds no memory for it; disk
// writes run on the blocking pool.
awaitable<ReceivedChunk> receiveChunk(http::Runtime& rt, http::BodyReader& body, const std::string& dir,
                                      int64_t length) {
  ReceivedChunk out;
  const size_t piece = static_cast<size_t>(std::min<int64_t>(length, kChunkPieceBytes));
  char first[4096];
  std::unique_ptr<char[]> buf;
  size_t fill = 0;
  int64_t received = 0;
  while (received < length) {
    const size_t rest = static_cast<size_t>(length - received);
    std::span<char> into = buf ? std::span<char>(buf.get() + fill, std::min(piece - fill, rest))
                               : std::span<char>(first, std::min(sizeof first, rest));
    auto n = co_await body.read(into);
    if (!n || *n == 0) co_return out;
    if (!buf) {
      buf = std::make_unique_for_overwrite<char[]>(piece);
      std::memcpy(buf.get(), first, *n);
    }
    fill += *n;
    received += static_cast<int64_t>(*n);
    if (fill < piece && received < length) continue;
    out.status = co_await http::runBlocking(rt, [&]() -> Status {
      if (!out.temp) {
        auto temp = platform::createTempFile(dir);
        if (!temp) return fail(temp.error());
        out.temp.emplace(std::move(*temp));
      }
      return out.temp->file.writeAll(std::string_view(buf.get(), fill));
    });
    if (!out.status) co_return out;
    fill = 0;
  }
  out.status = out.temp->file.close();
  out.complete = true;
  co_return out;
}

}  // namespace

awaitable<void> serveTransfer(http::Runtime& rt, http::ResponseWriter& w, http::Request& r,
                              const TransferStage& stage, TransferRequest input, TransferCommit commit) {
  int64_t n = 0;
  Status status;
  if (r.method == "PUT") {
    // The chunk is appended only once its whole body is on disk, so a body
    // that breaks off leaves the stage as the last answer described it.
    const int64_t length = r.contentLength;
    auto chunk = co_await receiveChunk(rt, *r.body, platform::parentPath(stage.file), length);
    ScopeExit removeChunk([&] {
      if (chunk.temp) (void)platform::removeFile(chunk.temp->path);
    });
    if (!chunk.status) {
      auto staged = stage.offset();
      n = staged ? *staged : 0;
      status = fail(chunk.status.error());
    } else if (!chunk.complete) {
      co_await http::plainError(w, 408, "incomplete chunk");
      co_return;
    } else {
      auto appended = co_await http::runBlocking(rt, [&]() -> StageAppend {
        auto data = platform::openRead(chunk.temp->path);
        if (!data) {
          auto staged = stage.offset();
          return {staged ? *staged : 0, fail(data.error())};
        }
        return stage.append(input.offset, *data, length);
      });
      n = appended.length;
      status = appended.status;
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
    status = co_await http::runCommit(rt, [&] {
      std::lock_guard lock(*stage.lock);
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
