/*
 * Keeps the latest report of each target on the main computer. store reads and checks a posted
 * body. record saves it with its time and decides whether the activity line is due. snapshot and
 * serve list the reports with their ages. A mutex guards the map, and record and snapshot first
 * drop stale entries, so expiry needs no timer.
 */
#include "syncproto/reports.h"

#include <boost/json/stream_parser.hpp>

#include "core/log.h"
#include "syncproto/json.h"
#include "transfer/chunk.h"

namespace mossdrop {

namespace asio = boost::asio;

boost::json::object syncTargetReportJson(const SyncTargetReport& t) {
  boost::json::object o = syncReportJson(t.report);
  o["id"] = t.ID;
  o["ageMillis"] = t.AgeMillis;
  return o;
}

asio::awaitable<Result<SyncReport>> readSyncReport(http::BodyReader& body) {
  boost::json::stream_parser parser;
  // The whole body must fit in this one buffer. Each read goes after the bytes already parsed.
  std::string buf(kReportBodyLimit, '\0');
  size_t total = 0;
  boost::system::error_code ec;
  while (!parser.done()) {
    // The value has not ended within the limit: reading on would pass it.
    if (total == buf.size()) co_return fail("sync status body too large");
    auto n = co_await body.read(std::span<char>(buf.data() + total, buf.size() - total));
    if (!n) co_return fail(n.error());
    // A read of 0 bytes is the end of the body. finish fails if the value is incomplete, as it is
    // for an empty body.
    if (*n == 0) {
      parser.finish(ec);
      if (ec) co_return fail(Error("json: " + ec.message(), ec));
      break;
    }
    // Stops at the end of the first value; what follows is not examined.
    parser.write_some(buf.data() + total, *n, ec);
    if (ec) co_return fail(Error("json: " + ec.message(), ec));
    total += *n;
  }
  co_return syncReportFromJson(parser.release());
}

SyncReports::SyncReports(Clock clock) : clock_(std::move(clock)) {}

void SyncReports::expire(TimePoint now) {
  std::erase_if(targets_, [now](const auto& entry) { return now - entry.second.updated > kReportLifetime; });
}

// Due for a target's first report, or at least kReportLogInterval after its last due one. Taking
// the turn resets the interval whether or not the caller writes anything.
bool SyncReports::record(const std::string& id, const SyncReport& report) {
  std::lock_guard lock(mu_);
  TimePoint t = now();
  expire(t);
  std::optional<TimePoint> logged;
  if (auto it = targets_.find(id); it != targets_.end()) logged = it->second.logged;
  bool due = !logged || t - *logged >= kReportLogInterval;
  if (due) logged = t;
  // The whole entry is replaced; only the last due time carries over.
  targets_[id] = ReportedSync{report, t, logged};
  return due;
}

std::vector<SyncTargetReport> SyncReports::snapshot() {
  std::lock_guard lock(mu_);
  TimePoint t = now();
  expire(t);
  std::vector<SyncTargetReport> out;
  out.reserve(targets_.size());
  // The map's order is the byte order of the IDs.
  for (const auto& [id, entry] : targets_) {
    // Truncated to whole milliseconds.
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(t - entry.updated).count();
    out.push_back(SyncTargetReport{entry.report, id, age});
  }
  return out;
}

asio::awaitable<void> SyncReports::store(http::Request& r, http::ResponseWriter& w) {
  std::string id(r.headers.get("X-Sync-Target"));
  Result<SyncReport> report = fail("invalid sync target");
  // The body is read only when the header holds a valid ID. Otherwise the initial failure stands
  // and gets the same 400 answer.
  if (validDigest(id)) report = co_await readSyncReport(*r.body);
  if (!report || report->UploadRate < 0 || report->DownloadRate < 0 || report->Bytes < 0 || report->Size < -1) {
    co_await http::plainError(w, 400, "invalid sync status");
    co_return;
  }
  // The line is written after record has released the lock, from the main computer's side.
  if (record(id, *report)) report->logActivity(true);
  w.writeHeader(204);
}

asio::awaitable<void> SyncReports::serve(http::Request&, http::ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "application/json");
  boost::json::array list;
  for (const SyncTargetReport& t : snapshot()) list.emplace_back(syncTargetReportJson(t));
  std::string doc = writeJson(list, JsonEnding::lineFeed);
  // The document is built whole first, so its length can be sent before the body.
  w.header().set("Content-Length", std::to_string(doc.size()));
  if (auto st = co_await w.write(doc); !st) logWarn("SYNC", "cannot send sync status: {}", st.error());
}

}  // namespace mossdrop
