// A target's progress record, as it travels from the target to the main
// computer and on to the page, and the console line that shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.h"

namespace mossdrop {

struct SyncReport {
  // "scanning", "syncing", "idle" or "retrying"; "" before the first cycle.
  std::string Phase;
  // Changes of the current batch that have not begun, by kind.
  int64_t UploadQueued = 0;
  int64_t DownloadQueued = 0;
  int64_t DeleteQueued = 0;
  // Changes of the current batch that finished without and with an error.
  int64_t Completed = 0;
  int64_t Failed = 0;
  // "upload", "download" or "delete" while a change runs, else "". Upload and
  // download are always seen from the target.
  std::string Active;
  // Bytes of the current file so far, and its size (-1: none yet).
  int64_t Bytes = 0;
  int64_t Size = 0;
  // Bytes per second the target sent and received in the last interval.
  int64_t UploadRate = 0;
  int64_t DownloadRate = 0;

  bool operator==(const SyncReport&) const = default;

  // Writes the INFO "SYNC" activity line "N queued, N completed, N failed |
  // up R/s | down R/s" (plus " | current file B" or " | current file B / S"
  // during an upload or download), and nothing when nothing is queued,
  // nothing runs and both rates are 0. onMain: written by the main computer,
  // so "up" is what it sends (the target's download rate) and "down" what it
  // receives.
  void logActivity(bool onMain) const;
};

// All eleven keys, always, in the field order: "phase", "uploadQueued",
// "downloadQueued", "deleteQueued", "completed", "failed", "active",
// "bytes", "size", "uploadRate", "downloadRate".
boost::json::object syncReportJson(const SyncReport& report);

// Fills a new all-zero report from a JSON object: keys that are absent or
// null leave their fields alone, unknown keys are ignored, a value of the
// wrong type (a text where a whole number belongs, a fraction, a number
// outside 64 bits) fails, and so does anything but an object.
Result<SyncReport> syncReportFromJson(const boost::json::value& v);

}  // namespace mossdrop
