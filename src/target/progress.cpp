/*
 * Keeps one target's sync progress behind a single mutex. queue sets the per-kind queued counts
 * for a batch, begin and finish move one change at a time through it, and resume and startReader
 * set the running file's position and size. begin gives each change a new transfer number, and
 * each counting reader captures that number when it is made. Through count, a reader adds bytes to
 * the file position only while its number still matches and a change is active, but it adds them
 * to the all-time totals in every case.
 */
#include "target/progress.h"

#include <functional>
#include <utility>

#include "core/log.h"

namespace mossdrop {

// An empty result() makes the change a delete whatever its direction.
std::string_view syncChangeKind(const SyncChange& change) {
  if (change.result().empty()) return "delete";
  return change.toMain ? "upload" : "download";
}

void SyncProgress::phase(std::string_view name) {
  std::lock_guard lock(mu_);
  report_.Phase = name;
}

void SyncProgress::queue(const std::vector<SyncChange>& changes) {
  // This returns before locking, so an empty batch keeps the previous phase and its Completed and
  // Failed counts.
  if (changes.empty()) return;
  std::lock_guard lock(mu_);
  // Resetting the whole report also zeroes Completed, Failed, Bytes and Size. transfer_ and the
  // byte totals live outside the report and carry over.
  report_ = SyncReport{};
  report_.Phase = "syncing";
  for (const auto& c : changes) {
    std::string_view kind = syncChangeKind(c);
    // These comparisons must match the literals that syncChangeKind returns.
    if (kind == "upload") {
      report_.UploadQueued++;
    } else if (kind == "download") {
      report_.DownloadQueued++;
    } else {
      report_.DeleteQueued++;
    }
  }
  logInfo("SYNC", "queued {} to upload, {} to download, {} to delete", report_.UploadQueued,
          report_.DownloadQueued, report_.DeleteQueued);
}

void SyncProgress::begin(const SyncChange& change) {
  std::lock_guard lock(mu_);
  // The new number cuts off every reader made for an earlier change, because count compares the
  // two numbers.
  transfer_++;
  std::string_view kind = syncChangeKind(change);
  if (kind == "upload") {
    report_.UploadQueued--;
  } else if (kind == "download") {
    report_.DownloadQueued--;
  } else {
    report_.DeleteQueued--;
  }
  report_.Active = kind;
  report_.Bytes = 0;
  // -1 stays until startReader or resume sets a size.
  report_.Size = -1;
}

void SyncProgress::finish(bool failed) {
  std::lock_guard lock(mu_);
  // After finish, transfer_ still equals the finished change's number, so the empty Active is the
  // only thing that stops its readers from moving Bytes.
  report_.Active.clear();
  report_.Bytes = 0;
  report_.Size = -1;
  (failed ? report_.Failed : report_.Completed)++;
}

void SyncProgress::resume(int64_t offset, int64_t size) {
  std::lock_guard lock(mu_);
  // The position is absolute, and later reads add to it.
  report_.Bytes = offset;
  report_.Size = size;
}

SyncProgress::Sample SyncProgress::sample() const {
  std::lock_guard lock(mu_);
  return Sample{report_, uploaded_, downloaded_};
}

uint64_t SyncProgress::startReader(int64_t size) {
  std::lock_guard lock(mu_);
  // Only Size is replaced, so an offset set by resume survives.
  report_.Size = size;
  return transfer_;
}

void SyncProgress::count(uint64_t transfer, bool uploading, size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  // Bytes moves only when both conditions hold: the reader belongs to the current change and that
  // change is still running.
  if (transfer == transfer_ && !report_.Active.empty()) report_.Bytes += static_cast<int64_t>(n);
  (uploading ? uploaded_ : downloaded_) += static_cast<int64_t>(n);
}

// The transfer number is taken when the reader is built, not at its first read.
SyncReader SyncProgress::reader(SyncReader body, int64_t size, bool uploading) {
  uint64_t transfer = startReader(size);
  // The reader keeps a raw this, so the SyncProgress must outlive it.
  return [this, body = std::move(body), transfer, uploading](std::span<char> buf) -> Result<size_t> {
    auto n = body(buf);
    // A failed read is passed back uncounted.
    if (n) count(transfer, uploading, *n);
    return n;
  };
}

namespace {

class CountingBody : public http::BodyReader {
 public:
  CountingBody(std::unique_ptr<http::BodyReader> body, std::function<void(size_t)> counted)
      : body_(std::move(body)), counted_(std::move(counted)) {}
  boost::asio::awaitable<Result<size_t>> read(std::span<char> buf) override {
    auto n = co_await body_->read(buf);
    // Each successful read reports its byte count, including zero, to count, which ignores zero.
    if (n) counted_(*n);
    co_return n;
  }

 private:
  std::unique_ptr<http::BodyReader> body_;
  std::function<void(size_t)> counted_;
};

}  // namespace

std::unique_ptr<http::BodyReader> SyncProgress::reader(std::unique_ptr<http::BodyReader> body, int64_t size,
                                                       bool uploading) {
  // This works like the synchronous overload, with the callback carrying the captured transfer
  // number.
  uint64_t transfer = startReader(size);
  return std::make_unique<CountingBody>(std::move(body),
                                        [this, transfer, uploading](size_t n) { count(transfer, uploading, n); });
}

}  // namespace mossdrop
