/*
 * Builds the two read-only route handlers. The download handler resolves the query's path against
 * the shared root and refuses anything unresolvable or empty. It answers 404 for non-regular or
 * vanished files, then opens the file tied to its examined identity and hands it to serveOpenFile.
 * The client executable handler fixes the type and attachment headers and passes its path to
 * serveFile.
 */
#include "browser/download.h"

#include "browser/serve_file.h"
#include "core/format.h"
#include "core/log.h"
#include "http/request_logger.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace mossdrop {

namespace asio = boost::asio;

http::Handler downloadHandler(std::string root) {
  return [root = std::move(root)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    // These are set before any check, so error answers carry the sandbox and nosniff headers too.
    w.header().set("Content-Security-Policy", "sandbox");
    w.header().set("X-Content-Type-Options", "nosniff");
    auto resolved = resolvePath(root, r.query("path"));
    // An empty rel, as with a blank path=, gets the same 400 as an unresolvable path.
    if (!resolved || resolved->rel.empty()) {
      logWarn("DOWNLOAD", "rejected invalid path from {}", http::clientIP(r));
      co_await http::plainError(w, 400, "invalid path");
      co_return;
    }
    auto notFound = [&]() -> asio::awaitable<void> {
      logWarn("DOWNLOAD", "file not found: /{}", resolved->rel);
      co_await http::plainError(w, 404, "404 page not found");
    };
    if (!resolved->info || !resolved->info->isRegular()) {
      co_await notFound();
      co_return;
    }
    // The path may have been swapped for a link or another file since it was
    // examined: only the very file examined is served.
    auto opened = platform::openExamined(resolved->full, *resolved->info);
    if (!opened) {
      // A file removed between examination and opening counts as not found; any other open failure
      // goes to fileOpenFailure.
      if (isNotExist(opened.error())) {
        co_await notFound();
      } else {
        co_await fileOpenFailure(w, opened.error());
      }
      co_return;
    }
    logInfo("DOWNLOAD", "sending /{} ({}) to {}", resolved->rel, formatSize(opened->info.size),
            http::clientIP(r));
    co_await serveOpenFile(r, w, std::move(opened->file), std::move(opened->info), resolved->full);
  };
}

http::Handler clientExeHandler(std::string clientExe) {
  return [clientExe = std::move(clientExe)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Disposition", "attachment; filename=\"mossdrop.exe\"");
    co_await serveFile(r, w, clientExe);
  };
}

}  // namespace mossdrop
