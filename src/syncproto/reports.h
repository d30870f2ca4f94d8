// The main computer's store of target reports: the latest report of every
// target heard from in the last 10 seconds, kept in memory only.
//
// Thread safety: every member function may be called from any thread; the
// store's lock guards the reports only and is never held while logging or
// answering. Lock order: the store's lock before the dashboard's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "http/http.h"
#include "syncproto/report.h"

namespace mossdrop {

// A report is dropped once it is older than this.
inline constexpr std::chrono::seconds kReportLifetime{10};
// At most one console activity line per target in this time.
inline constexpr std::chrono::seconds kReportLogInterval{2};
// The most bytes of a report body that are read.
inline constexpr size_t kReportBodyLimit = 2048;

// One entry of a snapshot.
struct SyncTargetReport {
  SyncReport report;
  std::string ID;  // the target's ID
  // Whole milliseconds since the report was stored, truncated.
  int64_t AgeMillis = 0;
};

// The report's eleven keys, then "id", then "ageMillis", in one object.
boost::json::object syncTargetReportJson(const SyncTargetReport& t);

class SyncReports {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // clock: the time source; empty means steady_clock::now (tests pass their
  // own).
  explicit SyncReports(Clock clock = {});

  // POST "/sync/v1/status" (behind the key check): stores the report in the
  // body under the target ID of "X-Sync-Target" and answers 204; refuses
  // with 400 "invalid sync status" an ID that is not 64 hexadecimal digits,
  // a body whose first JSON value is not a report object or does not end
  // within 2,048 bytes, negative rates or bytes and a size below -1. Logs
  // the target's activity at most once every 2 seconds.
  boost::asio::awaitable<void> store(http::Request& r, http::ResponseWriter& w);

  // GET "/sync/v1/status": the snapshot as a JSON array and a line feed,
  // "Cache-Control: no-store".
  boost::asio::awaitable<void> serve(http::Request& r, http::ResponseWriter& w);

  // The live reports sorted by target ID (byte order); empty when none.
  std::vector<SyncTargetReport> snapshot();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct ReportedSync {
    SyncReport report;
    TimePoint updated;                // when it was stored
    std::optional<TimePoint> logged;  // the last console check for the target
  };

  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Stores a checked report for the target id. Returns whether the console
  // line is due; the caller writes it after this returned, outside the lock.
  bool record(const std::string& id, const SyncReport& report);
  // Drops the entries stored more than 10 seconds before now.
  // REQUIRES: mu_ held.
  void expire(TimePoint now);

  Clock clock_;
  std::mutex mu_;
  // GUARDED_BY(mu_). Target ID to its latest report.
  std::map<std::string, ReportedSync> targets_;
};

// The first JSON value of a report body, read through the 2,048-byte limit:
// bytes after that value are not read. Fails for a body that breaks off,
// is not JSON, or whose value does not end within the limit.
boost::asio::awaitable<Result<SyncReport>> readSyncReport(http::BodyReader& body);

}  // namespace mossdrop
