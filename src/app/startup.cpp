/*
 * Turns the argument vector into a running role. runProgram registers and parses the options and
 * takes the sync key from the environment when none was given. It then resolves and creates the
 * upload directory and sets up the shared Runtime. With -sync it hands the runtime to
 * runSyncTarget. Otherwise it checks the client executable and builds the router, wrapping it in
 * the loopback host guard when the listen host is loopback and always in the request logger. It
 * then serves until the server stops. localAddress only shapes the printed URL.
 */
#include "app/startup.h"

#include <boost/asio/ip/address.hpp>

#include "app/cmdline.h"
#include "browser/download.h"
#include "browser/listing.h"
#include "browser/upload.h"
#include "core/log.h"
#include "http/request_logger.h"
#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "syncproto/routes.h"
#include "target/target.h"
#include "transfer/chunk.h"

namespace mossdrop {

namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:8080";

// Logs the message under the tag and yields exit status 1, so each start-up check can return it
// directly.
int startFailure(std::string_view tag, const std::string& message) {
  logError(tag, "{}", message);
  return 1;
}

// An empty host, as in ":8080", counts as unspecified. Text that does not parse as an IP address,
// such as a host name, does not.
bool unspecifiedHost(const std::string& host) {
  if (host.empty()) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_unspecified();
}

}  // namespace

std::string localAddress(const std::string& addr) {
  auto hp = http::splitHostPort(addr);
  if (!hp) return addr;
  if (unspecifiedHost(hp->host)) return "localhost:" + hp->port;
  return addr;
}

int runProgram(const std::vector<std::string>& args) {
  // argv[0] names the program in the usage text. An empty vector falls back to a fixed name.
  FlagSet flags(args.empty() ? "mossdrop" : args[0]);
  std::string& dirFlag = flags.stringFlag("dir", "", "directory used to store and share files");
  std::string& addr = flags.stringFlag("addr", std::string(kDefaultAddr), "local address to listen on");
  bool& host = flags.boolFlag("host", "listen on all network interfaces so other computers can connect");
  std::string& syncURL = flags.stringFlag("sync", "", "main computer URL (runs in target mode)");
  // The environment's key is applied after parsing, so the usage text never
  // shows it.
  std::string& syncKey = flags.stringFlag("sync-key", "", "shared key for enabling or connecting to sync");
  std::string& clientExeFlag =
      flags.stringFlag("client-exe", "", "Windows client executable to offer in the browser");

  // The program name is dropped before parsing. With an empty vector nothing is skipped.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  switch (flags.parse(rest)) {
    case FlagSet::Outcome::help:
      platform::writeStandardError(flags.usage());
      return 0;
    case FlagSet::Outcome::error:
      platform::writeStandardError(flags.message() + "\n" + flags.usage());
      return 2;
    case FlagSet::Outcome::ok:
      break;
  }
  // This tests wasSet, not emptiness. An explicit "-sync-key=" therefore keeps the key empty even
  // when the environment sets one.
  if (!flags.wasSet("sync-key")) {
    syncKey = platform::environmentVariable("MOSSDROP_SYNC_KEY").value_or("");
  }

  if (host) {
    auto hp = http::splitHostPort(addr);
    if (!hp) return startFailure("START", "invalid listen address: " + hp.error().message());
    addr = "0.0.0.0:" + hp->port;
  }

  // The emptiness check follows normalisation, so a -dir that normalises to nothing is refused as
  // well.
  std::string dir = normalizeLocalPath(dirFlag);
  std::string clientExe = normalizeLocalPath(clientExeFlag);
  if (dir.empty()) return startFailure("START", "missing upload directory; use -dir PATH");
  auto absolute = platform::absolutePath(dir);
  if (!absolute) return startFailure("START", "invalid upload directory: " + absolute.error().message());
  std::string root = *absolute;
  // The directory is created with its parents before lstat runs, so a new path exists by the time
  // it is inspected.
  if (auto st = platform::makeDirAll(root, 0755); !st) {
    return startFailure("START", "cannot create upload directory: " + st.error().message());
  }
  auto info = platform::lstat(root);
  if (!info) return startFailure("START", "cannot inspect upload directory: " + info.error().message());
  // A symlinked root is replaced by its resolved target, and that target is the root handed to
  // every handler and to the sync role.
  if (info->isSymlink()) {
    auto resolved = platform::resolveLinks(root);
    if (!resolved) return startFailure("START", "cannot resolve upload directory: " + resolved.error().message());
    root = *resolved;
  }

  // The I/O threads, the blocking pool and the commit thread, for the
  // server and everything it serves.
  http::Runtime rt;

  // Target mode starts the runtime here and passes it to runSyncTarget. Whatever status comes back
  // is logged under SYNC, and the process exits with 1.
  if (!syncURL.empty()) {
    // The target role: cycles for ever; only a setup error returns.
    rt.start();
    Status st = runSyncTarget(rt, root, syncURL, syncKey);
    return startFailure("SYNC", st.error().message());
  }

  // Without -client-exe the running executable itself is offered. If that path is empty too, the
  // client route is left out and the listing is told there is no client.
  if (clientExe.empty()) clientExe = platform::executablePath();
  if (!clientExe.empty()) {
    auto exe = platform::stat(clientExe);
    // A client path that is missing or is not a regular file stops start-up.
    if (!exe || !exe->isRegular()) {
      return startFailure("START", "cannot open client executable " + quote(clientExe));
    }
  }

  // Reports of sync targets; empty until a target posts one.
  SyncReports reports;
  http::Router router;
  // The listing is told whether a client download and sync are offered, matching the routes
  // registered below.
  router.handle("GET /", listHandler(rt, root, !clientExe.empty(), !syncKey.empty()));
  if (!clientExe.empty()) router.handle("GET /client.exe", clientExeHandler(clientExe));
  if (!syncKey.empty()) {
    // Sync routes exist only when a key is set. reports is declared before the router and the
    // server, so it outlives both.
    if (auto st = registerSyncWithReports(rt, router, root, clientExe, syncKey, reports); !st) {
      return startFailure("SYNC", st.error().message());
    }
  }

  router.handle("GET /download", downloadHandler(root));
  router.handle("POST /upload", uploadHandler(rt, root));
  // The chunk endpoint accepts HEAD, PUT and POST, and each method gets its own handler instance.
  for (const char* method : {"HEAD", "PUT", "POST"}) {
    router.handle(std::string(method) + " /upload/chunk", browserChunkHandler(rt, root));
  }
  router.handle("POST /mkdir", mkdirHandler(root));

  http::Handler handler = router.handler();
  auto hp = http::splitHostPort(addr);
  // The guard wraps only the router, and the logger wraps the guard, so requests that the guard
  // handles are still logged.
  if (hp && http::isLoopbackHost(hp->host)) handler = http::loopbackHostGuard(std::move(handler));
  http::Server server(rt, http::requestLogger(std::move(handler)));

  logInfo("START", "upload directory  {}", root);
  logInfo("START", "listening on      {}", addr);
  logInfo("START", "local URL         http://{}", localAddress(addr));
  if (!syncKey.empty()) {
    logInfo("SYNC", "enabled (sync key configured)");
  } else {
    logInfo("SYNC", "disabled (set MOSSDROP_SYNC_KEY or pass -sync-key to enable)");
  }
  logInfo("START", "server ready; press Ctrl+C to stop");

  // Listening comes after the ready lines, so a bind failure is logged after them and returns
  // before serve.
  auto listening = server.listen(addr);
  if (!listening) {
    logError("STOP", "server failed: {}", listening.error());
    return 1;
  }
  // serve returning in any way ends the program with status 1.
  auto served = server.serve();
  rt.stop();  // before the routes its threads might still be serving go
  logError("STOP", "server failed: {}", served.error());
  return 1;
}

}  // namespace mossdrop
