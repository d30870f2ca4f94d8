/*
 * Checks SyncProgress only through sample(): counting per kind and empty batches, readers that
 * outlive their change, and positions set by resume. The three helpers build changes whose fields
 * decide their kind, and bytes() yields a fixed number of bytes.
 */
#include "target/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace mossdrop {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

SyncChange upload(std::string name) { return {name, kA, "", true, false}; }
SyncChange download(std::string name) { return {name, "", kB, false, false}; }
// This differs from upload only in toMain, and is counted as a delete.
SyncChange removal(std::string name) { return {name, kA, "", false, false}; }

// Yields size bytes in pieces of at most the caller's buffer.
SyncReader bytes(size_t size) {
  // left counts down, and once it reaches zero every read returns 0.
  return [left = size](std::span<char> buf) mutable -> Result<size_t> {
    size_t n = std::min(left, buf.size());
    left -= n;
    return n;
  };
}

TEST(SyncProgress, QueueCountsKindsAndAnEmptyBatchChangesNothing) {
  testing::LogCapture log;
  SyncProgress p;
  p.phase("scanning");
  p.queue({});
  EXPECT_EQ(p.sample().report.Phase, "scanning");
  EXPECT_EQ(log.size(), 0u);

  p.queue({upload("a"), upload("b"), download("c"), removal("d")});
  auto r = p.sample().report;
  EXPECT_EQ(r.Phase, "syncing");
  EXPECT_EQ(r.UploadQueued, 2);
  EXPECT_EQ(r.DownloadQueued, 1);
  EXPECT_EQ(r.DeleteQueued, 1);
  // The report is fresh here, so Size is 0. Only begin and finish set -1.
  EXPECT_EQ(r.Size, 0);
  EXPECT_TRUE(log.has("queued 2 to upload, 1 to download, 1 to delete"));

  p.begin(upload("a"));
  p.finish(true);
  r = p.sample().report;
  EXPECT_EQ(r.UploadQueued, 1);
  EXPECT_EQ(r.Failed, 1);
  EXPECT_EQ(r.Active, "");
  EXPECT_EQ(r.Bytes, 0);
  EXPECT_EQ(r.Size, -1);

  // A later empty batch keeps the counts; only the phase moves on.
  p.phase("idle");
  // After a failure, an empty batch must keep Failed at 1.
  p.queue({});
  EXPECT_EQ(p.sample().report.Failed, 1);
}

TEST(SyncProgress, LateReadersCountIntoTotalsButNeverMoveTheCurrentFile) {
  SyncProgress p;
  p.queue({download("a"), upload("b")});
  p.begin(download("a"));
  char buf[100];
  // The reader captures the transfer number of download "a".
  SyncReader first = p.reader(bytes(300), 300, false);
  ASSERT_EQ(*first(buf), 100u);
  EXPECT_EQ(p.sample().report.Bytes, 100);
  EXPECT_EQ(p.sample().report.Size, 300);
  p.finish(false);

  // After the change finished: totals only.
  ASSERT_EQ(*first(buf), 100u);
  // finish cleared Active, so these 100 bytes go to the downloaded total only.
  EXPECT_EQ(p.sample().report.Bytes, 0);

  // During the next change: still totals only.
  p.begin(upload("b"));
  SyncReader second = p.reader(bytes(50), 50, true);
  // The first reader's third read still carries the old number: downloaded reaches 300, while
  // Bytes shows only the second reader's 50.
  ASSERT_EQ(*first(buf), 100u);
  ASSERT_EQ(*second(buf), 50u);
  auto s = p.sample();
  EXPECT_EQ(s.report.Bytes, 50);
  EXPECT_EQ(s.downloaded, 300);
  EXPECT_EQ(s.uploaded, 50);
}

TEST(SyncProgress, ResumeSetsThePositionThatTheNextChunkAddsTo) {
  SyncProgress p;
  p.queue({download("big")});
  p.begin(download("big"));
  p.resume(4194304, 10485760);
  SyncReader chunk = p.reader(bytes(64), 10485760, false);
  char buf[64];
  ASSERT_EQ(*chunk(buf), 64u);
  // The chunk adds to resume's offset: 4194304 + 64 = 4194368.
  EXPECT_EQ(p.sample().report.Bytes, 4194304 + 64);
  EXPECT_EQ(p.sample().report.Size, 10485760);
}

}  // namespace
}  // namespace mossdrop
