#include "syncproto/routes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "browser/serve_file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/random.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "syncproto/key.h"
#include "syncproto/manifest.h"
#include "transfer/chunk.h"

namespace mossdrop {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr size_t kHostIDLength = 64;
// The first bytes of an upload's body are read before the blocking pool
// takes over, up to this many: small files then reach the pool whole and
// no pool thread waits for the network.
constexpr size_t kPrefetchBytes = 64 * 1024;

// A scan of tree that began after the call, shared with the callers that
// wait for the same one. No thread waits meanwhile: the request's coroutine
// is resumed on its own executor when the scan is done.
awaitable<SharedScan> sharedScan(http::Runtime& rt, const SyncTree& tree) {
  auto initiate = [&rt, &tree](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto executor = asio::get_associated_executor(handler);
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(executor)});
    asio::post(rt.blocking(), [tree, pending] {
      tree.scanShared([pending](SharedScan result) {
        asio::post(pending->work.get_executor(), [pending, result = std::move(result)]() mutable {
          pending->work.reset();
          std::move(pending->handler)(std::move(result));
        });
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(SharedScan)>(initiate,
                                                                                          asio::use_awaitable);
}

// A request body read by code on the blocking pool (the tree's receive).
// The first bytes are read beforehand on the connection's executor; each
// later read is handed to that executor while the pool thread waits for it.
// Memory stays at one buffer of kPrefetchBytes whatever the body's length.
class PooledBody {
 public:
  PooledBody(http::BodyReader& body, asio::any_io_executor connection, int64_t declared)
      : body_(body), connection_(std::move(connection)), declared_(declared) {}

  // Runs on the connection's executor.
  awaitable<void> prefetch() {
    size_t room = kPrefetchBytes;
    if (declared_ >= 0) room = static_cast<size_t>(std::min<int64_t>(declared_, kPrefetchBytes));
    if (room > 0) buf_ = std::make_unique_for_overwrite<char[]>(room);
    while (filled_ < room) {
      auto n = co_await body_.read(std::span<char>(buf_.get() + filled_, room - filled_));
      if (!n) {
        error_ = n.error();
        co_return;
      }
      if (*n == 0) {
        ended_ = true;
        co_return;
      }
      filled_ += *n;
    }
    if (declared_ >= 0 && static_cast<int64_t>(filled_) == declared_) ended_ = true;
  }

  // Runs on the blocking pool.
  Result<size_t> read(std::span<char> out) {
    if (pos_ < filled_) {
      size_t n = std::min(out.size(), filled_ - pos_);
      std::memcpy(out.data(), buf_.get() + pos_, n);
      pos_ += n;
      return n;
    }
    if (error_) return fail(*error_);
    if (ended_) return size_t{0};
    return asio::co_spawn(connection_, body_.read(out), asio::use_future).get();
  }

 private:
  http::BodyReader& body_;
  asio::any_io_executor connection_;
  int64_t declared_;  // Content-Length, -1 when not declared
  std::unique_ptr<char[]> buf_;
  size_t filled_ = 0;
  size_t pos_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The content of the host-id file: "" when it is missing or not a regular
// file. Reading stops after 65 bytes; more cannot be an ID anyway.
Result<std::string> readHostIDFile(const std::string& path) {
  auto info = platform::lstat(path);
  if (!info) {
    if (isNotExist(info.error())) return std::string();
    return fail(info.error());
  }
  if (!info->isRegular()) return std::string();
  auto file = platform::openRead(path);
  if (!file) return fail(file.error());
  std::string text;
  char buf[kHostIDLength + 1];
  while (text.size() <= kHostIDLength) {
    auto n = file->read(std::span<char>(buf, sizeof buf - text.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

Result<std::string> loadHostID(const std::string& stateDir) {
  const std::string path = platform::joinPath(stateDir, kHostIDFile);
  auto id = readHostIDFile(path);
  if (!id) return fail(id.error());
  if (id->empty()) {
    unsigned char bytes[kHostIDLength / 2];
    randomBytes(bytes);
    *id = hexEncode(bytes);
    if (auto st = atomicSyncState(path, *id); !st) return fail(st.error());
  }
  // Never trimmed: an ID followed by a line feed is refused.
  if (!validDigest(*id)) return fail("invalid sync host ID");
  return id;
}

http::Handler syncManifestHandler(http::Runtime& rt, SyncTree tree, std::string hostID) {
  return [&rt, tree = std::move(tree), hostID = std::move(hostID)](http::Request&,
                                                                   http::ResponseWriter& w) -> awaitable<void> {
    SharedScan scanned = co_await sharedScan(rt, tree);
    if (!*scanned) {
      co_await syncHTTPError(w, scanned->error());
      co_return;
    }
    // Tens of thousands of entries are too much work for an I/O thread.
    std::string doc = co_await http::runBlocking(rt, [&] { return syncManifestJson(**scanned, hostID, true); });
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(doc.size()));
    if (auto st = co_await w.write(doc); !st) logWarn("SYNC", "cannot send file list: {}", st.error());
  };
}

http::Handler syncDownloadHandler(http::Runtime& rt, SyncTree tree) {
  return [&rt, tree = std::move(tree)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string name = r.query("path");
    auto file = co_await http::runBlocking(rt, [&] { return tree.open(name); });
    if (!file) {
      co_await syncHTTPError(w, file.error());
      co_return;
    }
    w.header().set("Content-Type", "application/octet-stream");
    auto info = file->info();
    if (!info) {
      co_await syncHTTPError(w, info.error());
      co_return;
    }
    w.header().set("X-Sync-Size", std::to_string(info->size));
    std::string full = file->path();
    co_await serveOpenFile(r, w, std::move(*file), std::move(*info), std::move(full));
  };
}

http::Handler syncUploadHandler(http::Runtime& rt, SyncTree tree) {
  return [&rt, tree = std::move(tree)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string name = r.query("path");
    std::string before(r.headers.get("X-Sync-Before"));
    std::string after(r.headers.get("X-Sync-After"));
    if (!validDigest(after) || (!before.empty() && !validDigest(before))) {
      co_await http::plainError(w, 400, "invalid file digest");
      co_return;
    }
    PooledBody body(*r.body, co_await asio::this_coro::executor, r.contentLength);
    co_await body.prefetch();
    // The body is copied and hashed beside the destination on the blocking
    // pool; only the comparison and the rename run on the commit thread, so
    // no pool thread waits for the install lock.
    auto staged = co_await http::runBlocking(rt, [&] {
      return tree.stage(name, [&body](std::span<char> buf) { return body.read(buf); });
    });
    Status received = staged ? Status{} : Status(fail(staged.error()));
    if (staged) {
      received = co_await http::runCommit(rt, [&] { return tree.installStaged(name, before, after, *staged); });
    }
    if (!received) {
      co_await syncHTTPError(w, received.error());
      co_return;
    }
    logSuccess("SYNC", "received {}", quote(name));
    w.writeHeader(204);
  };
}

http::Handler syncRemoveHandler(http::Runtime& rt, SyncTree tree) {
  return [&rt, tree = std::move(tree)](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string name = r.query("path");
    std::string before(r.headers.get("X-Sync-Before"));
    if (!validDigest(before)) {
      co_await http::plainError(w, 400, "invalid file digest");
      co_return;
    }
    Status removed = co_await http::runCommit(rt, [&] { return tree.remove(name, before); });
    if (!removed) {
      co_await syncHTTPError(w, removed.error());
      co_return;
    }
    logSuccess("SYNC", "removed {}", quote(name));
    w.writeHeader(204);
  };
}

Status registerSyncWithReports(http::Runtime& rt, http::Router& router, const std::string& root,
                               const std::string& executable, std::string_view key, SyncReports& reports) {
  SyncTree tree = newSyncTree(root, executable);
  auto dir = tree.stateDir();
  if (!dir) return fail(dir.error());
  auto hostID = loadHostID(*dir);
  if (!hostID) return fail(hostID.error());

  router.handle("POST /sync/v1/status",
                requireSyncKey(key, [&reports](http::Request& r, http::ResponseWriter& w) {
                  return reports.store(r, w);
                }));
  router.handle("GET /sync/v1/status",
                [&reports](http::Request& r, http::ResponseWriter& w) { return reports.serve(r, w); });
  router.handle("GET /sync/v1/manifest", requireSyncKey(key, syncManifestHandler(rt, tree, *hostID)));
  router.handle("GET /sync/v1/file", requireSyncKey(key, syncDownloadHandler(rt, tree)));
  for (const char* method : {"HEAD", "PUT", "POST"}) {
    router.handle(std::string(method) + " /sync/v1/chunks", requireSyncKey(key, syncChunkHandler(rt, tree)));
  }
  router.handle("PUT /sync/v1/file", requireSyncKey(key, syncUploadHandler(rt, tree)));
  router.handle("DELETE /sync/v1/file", requireSyncKey(key, syncRemoveHandler(rt, tree)));
  return {};
}

}  // namespace mossdrop
