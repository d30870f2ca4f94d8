// The target's client of the main computer: one authorised sync request,
// the rule that turns every answer but success into an error quoting the
// main computer's message, the validated file list, and status reports.
//
// The blocking calls (request, send, manifest, readBody, readAll) wait for
// the runtime's I/O threads and are made from the target loop's own thread,
// never from a runtime thread. sendReport is a coroutine for the reporter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "syncproto/report.h"
#include "synctree/tree.h"
#include "target/progress.h"

namespace mossdrop {

// Chunk sizes of large transfers start here and stay within the bounds.
inline constexpr int64_t kInitialChunk = 1048576;
inline constexpr int64_t kMinChunk = 65536;
inline constexpr int64_t kMaxChunk = 8388608;
// Every request may take this long, from connecting to the answer's end.
inline constexpr std::chrono::seconds kPeerRequestLimit{900};

class SyncPeer {
 public:
  // Checks the URL and the key: "use an HTTP or HTTPS URL for -sync", then
  // "set MOSSDROP_SYNC_KEY or use -sync-key".
  static Result<std::unique_ptr<SyncPeer>> create(http::Runtime& rt, std::string_view url, std::string key);

  // The main computer's URL, normalised, without trailing "/", followed by
  // "/sync/v1".
  const std::string& address() const { return address_; }
  const std::string& key() const { return key_; }
  SyncProgress& progress() { return progress_; }
  http::Runtime& runtime() { return rt_; }

  // One authorised request to address + endpoint, with name in the "path"
  // query parameter when not empty and both digest headers (also when
  // empty). With a file, its current size is the content length and the
  // body, read through a counting reader when not empty.
  Result<http::ClientResponse> request(std::string_view method, std::string_view endpoint, std::string_view name,
                                       std::string_view before, std::string_view after,
                                       platform::File* file = nullptr);
  // Sends a prepared request. 200, 204 and 206 come back as answers; any
  // other status becomes "main computer returned <code> <reason>: <text>",
  // text being at most 256 bytes of the body, trimmed.
  Result<http::ClientResponse> send(const http::ClientRequest& request);
  // The main computer's file list, refused unless it has a valid "id",
  // "files" and well-formed digests.
  Result<SyncManifest> manifest();

  // Posts one report with a 5-second deadline; every failure is ignored.
  boost::asio::awaitable<void> sendReport(std::string targetID, SyncReport report);

  // Reads the answer's body, filling buf unless the body ends first (a
  // short read means the end has been reached); 0 at its end.
  Result<size_t> readBody(http::ClientResponse& response, std::span<char> buf);
  // Reads the whole body.
  Result<std::string> readAll(http::ClientResponse& response);
  // Reads what is left of the body, so that its connection can be reused;
  // read errors are ignored.
  void discard(http::ClientResponse& response);
  // The body as a pull reader for the sync tree (valid while response is).
  SyncReader bodyReader(http::ClientResponse& response);
  // A body of length bytes of file from offset (valid while file is).
  std::unique_ptr<http::BodyReader> fileBody(platform::File& file, int64_t offset, int64_t length);

  // Adapted by large transfers only, from the target loop's thread.
  int64_t uploadChunk = kInitialChunk;
  int64_t downloadChunk = kInitialChunk;

 private:
  SyncPeer(http::Runtime& rt, std::string address, std::string key);
  // Runs an awaitable on the runtime and waits for it.
  template <class T>
  T wait(boost::asio::awaitable<T> work);

  http::Runtime& rt_;
  const std::string address_;
  const std::string key_;
  http::Client client_;
  SyncProgress progress_;
};

// The value of an answer's header when it is a decimal number as a whole.
std::optional<int64_t> decimalHeader(const http::ClientResponse& response, std::string_view name);

}  // namespace mossdrop
