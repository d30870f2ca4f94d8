// The target's progress tracker: what the current batch of changes holds,
// which change runs, how far its file has got, and how many bytes went each
// way since the process started. The target loop drives it; every body that
// carries file content is read through one of its counting readers; the
// reporter samples it five times a second.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "syncproto/report.h"
#include "synctree/tree.h"
#include "target/change.h"

namespace mossdrop {

class SyncProgress {
 public:
  // A copy of the state, taken under the lock. The report's rates are 0.
  struct Sample {
    SyncReport report;
    int64_t uploaded = 0;    // bytes sent to the main computer, all time
    int64_t downloaded = 0;  // bytes received from it, all time
  };

  void phase(std::string_view name);
  // Starts a batch: a fresh report with phase "syncing" and the queued
  // counts of the changes, and an INFO line with them. An empty list changes
  // nothing.
  void queue(const std::vector<SyncChange>& changes);
  // A change begins: a new transfer number, one less queued of its kind.
  void begin(const SyncChange& change);
  // The running change ended, failed or not.
  void finish(bool failed);
  // Chunked transfers: the position reached in a file of size bytes.
  void resume(int64_t offset, int64_t size);
  Sample sample() const;

  // Counting readers: set the current file's size and count every byte the
  // body yields into the totals, and into the current file's bytes only
  // while the change that was running when the reader was made still runs.
  SyncReader reader(SyncReader body, int64_t size, bool uploading);
  std::unique_ptr<http::BodyReader> reader(std::unique_ptr<http::BodyReader> body, int64_t size,
                                           bool uploading);

 private:
  uint64_t startReader(int64_t size);
  void count(uint64_t transfer, bool uploading, size_t n);

  mutable std::mutex mu_;
  SyncReport report_;       // GUARDED_BY(mu_)
  int64_t uploaded_ = 0;    // GUARDED_BY(mu_)
  int64_t downloaded_ = 0;  // GUARDED_BY(mu_)
  uint64_t transfer_ = 0;   // GUARDED_BY(mu_)
};

// The kind of a change as the report names it: "upload", "download" or
// "delete".
std::string_view syncChangeKind(const SyncChange& change);

}  // namespace mossdrop
