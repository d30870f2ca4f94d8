/*
 * Writes a SyncReport as the console activity line and as a JSON object, and reads one back. The
 * reader takes each known key through readText or readInt, and the first bad value ends the read.
 */
#include "syncproto/report.h"

#include "core/format.h"
#include "core/log.h"

namespace mossdrop {

void SyncReport::logActivity(bool onMain) const {
  int64_t queued = UploadQueued + DownloadQueued + DeleteQueued;
  // Completed and Failed are not checked here, so a report with only finished changes and zero
  // rates writes no line.
  if (queued == 0 && Active.empty() && UploadRate == 0 && DownloadRate == 0) return;
  std::string current;
  if (Active == "upload" || Active == "download") {
    current = " | current file " + formatSize(Bytes);
    // Only a Size below 0 drops the " / S" part, so a size of 0 still prints it.
    if (Size >= 0) current += " / " + formatSize(Size);
  }
  // With busyReport on the main computer, "up" shows the target's 1.5 MiB/s download and "down"
  // its 512 B/s upload.
  int64_t up = onMain ? DownloadRate : UploadRate;
  int64_t down = onMain ? UploadRate : DownloadRate;
  logInfo("SYNC", "{} queued, {} completed, {} failed | up {}/s | down {}/s{}", queued, Completed, Failed,
          formatSize(up), formatSize(down), current);
}

boost::json::object syncReportJson(const SyncReport& r) {
  boost::json::object o;
  // One slot for each of the eleven keys written below.
  o.reserve(11);
  o["phase"] = r.Phase;
  o["uploadQueued"] = r.UploadQueued;
  o["downloadQueued"] = r.DownloadQueued;
  o["deleteQueued"] = r.DeleteQueued;
  o["completed"] = r.Completed;
  o["failed"] = r.Failed;
  o["active"] = r.Active;
  o["bytes"] = r.Bytes;
  o["size"] = r.Size;
  o["uploadRate"] = r.UploadRate;
  o["downloadRate"] = r.DownloadRate;
  return o;
}

namespace {

Status readText(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail("json: expected a string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status readInt(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  // The parser keeps whole numbers that fit 64 signed bits as int64 and
  // everything else (fractions, exponents, larger numbers) otherwise.
  if (!v.is_int64()) return fail("json: expected a 64-bit whole number");
  out = v.get_int64();
  return {};
}

}  // namespace

// Keys are visited in the order they appear. Absent ones keep the defaults of a fresh SyncReport.
Result<SyncReport> syncReportFromJson(const boost::json::value& v) {
  if (!v.is_object()) return fail("json: expected an object");
  SyncReport r;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const boost::json::value& value = kv.value();
    Status st;
    if (key == "phase") {
      st = readText(value, r.Phase);
    } else if (key == "active") {
      st = readText(value, r.Active);
    } else if (key == "uploadQueued") {
      st = readInt(value, r.UploadQueued);
    } else if (key == "downloadQueued") {
      st = readInt(value, r.DownloadQueued);
    } else if (key == "deleteQueued") {
      st = readInt(value, r.DeleteQueued);
    } else if (key == "completed") {
      st = readInt(value, r.Completed);
    } else if (key == "failed") {
      st = readInt(value, r.Failed);
    } else if (key == "bytes") {
      st = readInt(value, r.Bytes);
    } else if (key == "size") {
      st = readInt(value, r.Size);
    } else if (key == "uploadRate") {
      st = readInt(value, r.UploadRate);
    } else if (key == "downloadRate") {
      st = readInt(value, r.DownloadRate);
    }
    // For an unknown key st stays default-constructed, which counts as success, so only a failed
    // read of a known key stops the loop.
    if (!st) return fail(st.error());
  }
  return r;
}

}  // namespace mossdrop
