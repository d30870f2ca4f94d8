/*
 * Runs the status reporter as a coroutine on the peer's runtime. Each tick waits on an absolute
 * deadline, samples the peer's progress, and derives upload and download rates from the change in
 * cumulative byte counts over the real elapsed time. It logs activity on the first tick and then
 * at most once per kActivityLogPeriod, and awaits the report post before scheduling the next
 * deadline.
 */
#include "target/monitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "core/log.h"
#include "core/random.h"

namespace mossdrop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// 32 bytes from the random source, hex-encoded.
std::string newTargetID() {
  std::array<unsigned char, 32> bytes;
  randomBytes(bytes);
  return hexEncode(bytes);
}

namespace {

// Returns 0 for zero or negative elapsed time; 1,000,000 bytes over 0.2 s give 5,000,000 per
// second.
int64_t ratePerSecond(int64_t bytes, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(bytes) / seconds);
}

}  // namespace

asio::awaitable<void> monitor(SyncPeer& peer) {
  const std::string id = newTargetID();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point previous = Clock::now();
  int64_t previousUp = 0;
  int64_t previousDown = 0;
  std::optional<Clock::time_point> lastCheck;
  Clock::time_point next = previous + kReportPeriod;
  while (true) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A timer error, such as cancellation, ends the reporter quietly.
    if (ec) co_return;

    Clock::time_point now = Clock::now();
    SyncProgress::Sample s = peer.progress().sample();
    s.report.UploadRate = ratePerSecond(s.uploaded - previousUp, now - previous);
    s.report.DownloadRate = ratePerSecond(s.downloaded - previousDown, now - previous);
    previous = now;
    previousUp = s.uploaded;
    previousDown = s.downloaded;
    if (!lastCheck || now - *lastCheck >= kActivityLogPeriod) {
      s.report.logActivity(false);
      lastCheck = now;
    }
    co_await peer.sendReport(id, s.report);

    // Ticks missed while the report was posted are not made up.
    next += kReportPeriod;
    if (Clock::time_point after = Clock::now(); next <= after) {
      // Skips whole missed periods: with next at t and after at t+450 ms, 450/200 gives 2, so next
      // becomes t+600 ms, the first tick still ahead.
      next += (after - next) / kReportPeriod * kReportPeriod + kReportPeriod;
    }
  }
}

void startMonitor(SyncPeer& peer) {
  // An exception from the coroutine is logged and the reporter is not restarted.
  asio::co_spawn(peer.runtime().executor(), monitor(peer), [](std::exception_ptr e) {
    if (e) logError("SYNC", "status reporter stopped: {}", http::describeException(e));
  });
}

}  // namespace mossdrop
