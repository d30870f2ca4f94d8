#include "transfer/chunk.h"

#include <mutex>

#include "core/log.h"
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

Result<transferRequest> readTransferRequest(const http::Request& r) {
  transferRequest input;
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

awaitable<void> serveTransfer(http::ResponseWriter& w, http::Request& r, const transferStage& stage,
                              transferRequest input, transferCommit commit) {
  int64_t n = 0;
  Status status;
  if (r.method == "PUT") {
    // The declared length is at most 8 MiB, which bounds this buffer.
    size_t want = static_cast<size_t>(r.contentLength);
    std::string body(want, '\0');
    size_t got = 0;
    while (got < want) {
      auto read = co_await r.body->read(std::span<char>(body.data() + got, want - got));
      if (!read || *read == 0) break;
      got += *read;
    }
    if (got != want) {
      co_await http::plainError(w, 408, "incomplete chunk");
      co_return;
    }
    auto appended = co_await http::runBlocking([&] { return stage.append(input.offset, body); });
    n = appended.length;
    status = appended.status;
  } else if (r.method == "HEAD") {
    auto offset = stage.offset();
    if (offset) {
      n = *offset;
    } else {
      status = fail(offset.error());
    }
  } else {
    status = co_await http::runBlocking([&] {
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

http::Handler browserChunkHandler(std::string root) {
  return [root = std::move(root)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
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
    syncTree tree{root, "", nullptr};
    auto stage = co_await http::runBlocking(
        [&] { return newTransferStage(tree, browserStageKey(id, rel, input->size)); });
    if (!stage) {
      co_await syncHTTPError(w, stage.error());
      co_return;
    }
    std::string receipt = stage->receipt();
    if (r.method == "HEAD" && platform::lstat(receipt)) {
      setOffset(w, input->size);
      w.writeHeader(204);
      co_return;
    }
    int64_t size = input->size;
    auto commit = [&root, &rel, &receipt, size, stage = *stage]() -> Status {
      if (platform::lstat(receipt)) return {};  // saved by an earlier POST
      auto staged = stage.offset();
      if (!staged) return fail(Error::join({staged.error(), errSyncChanged}));
      if (*staged != size) return fail(errSyncChanged);
      std::lock_guard lock(fileCommit());
      auto destination = resolvePath(root, rel);
      if (!destination) return fail(destination.error());
      Status installed = size > 0 ? platform::renameReplace(stage.file, destination->full)
                                  : atomicSyncState(destination->full, "");
      if (!installed) return installed;
      if (auto st = atomicSyncState(receipt, ""); !st) {
        logWarn("UPLOAD", "cannot record upload acknowledgment for {}: {}", quote(rel), st.error());
      }
      logSuccess("UPLOAD", "saved /{} ({})", rel, formatSize(size));
      return {};
    };
    co_await serveTransfer(w, r, *stage, *input, commit);
  };
}

http::Handler syncChunkHandler(syncTree tree) {
  return [tree = std::move(tree)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string name = r.query("path");
    std::string before(r.headers.get("X-Sync-Before"));
    std::string after(r.headers.get("X-Sync-After"));
    auto input = readTransferRequest(r);
    if (!input || input->size < kLargeFileSize || !validDigest(after) ||
        (!before.empty() && !validDigest(before))) {
      co_await http::plainError(w, 400, "invalid sync transfer");
      co_return;
    }
    auto stage = co_await http::runBlocking([&]() -> Result<transferStage> {
      if (auto full = tree.checkedPath(name); !full) return fail(full.error());
      return newTransferStage(tree, syncUploadStageKey(name, before, after, input->size));
    });
    if (!stage) {
      co_await syncHTTPError(w, stage.error());
      co_return;
    }
    int64_t size = input->size;
    auto commit = [&tree, &name, &before, &after, size, stage = *stage]() -> Status {
      return tree.commitTransfer(stage, name, before, after, size);
    };
    co_await serveTransfer(w, r, *stage, *input, commit);
  };
}

}  // namespace mossdrop
