#include "transfer/chunk.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/random.h"
#include "http/testing.h"

namespace mossdrop {
namespace {

namespace fs = std::filesystem;
using http::testing::makeRequest;
using http::testing::run;
using http::testing::StringBody;

class SyncChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/chunk-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    tree_ = newSyncTree(root_, "");
    handler_ = syncChunkHandler(tree_);
    data_.resize(kLargeFileSize + 1000);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 % 251);
    digest_ = sha256Hex(data_);
  }
  void TearDown() override { fs::remove_all(root_); }

  http::testing::RecordingWriter send(const std::string& method, const std::string& query, std::string body = "",
                                      const std::string& before = "", const std::string& after = "") {
    StringBody reader(body);
    http::Request r = makeRequest(method, "/sync/v1/chunks?" + query, &reader);
    r.contentLength = static_cast<int64_t>(body.size());
    if (!before.empty()) r.headers.add("X-Sync-Before", before);
    r.headers.add("X-Sync-After", after.empty() ? digest_ : after);
    return run(handler_, r);
  }
  std::string sizeQuery() const { return "path=big.bin&size=" + std::to_string(data_.size()); }
  void putAll(const std::string& after = "") {
    size_t half = data_.size() / 2;
    ASSERT_EQ(send("PUT", sizeQuery() + "&offset=0", data_.substr(0, half), "", after).status, 204);
    auto w = send("PUT", sizeQuery() + "&offset=" + std::to_string(half), data_.substr(half), "", after);
    ASSERT_EQ(w.status, 204);
    EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  }

  std::string root_;
  syncTree tree_;
  http::Handler handler_;
  std::string data_;
  std::string digest_;
};

TEST_F(SyncChunkTest, RefusedRequests) {
  struct Case {
    std::string method, query, before, after;
    int status;
    std::string body;
  } cases[] = {
      {"HEAD", "path=a.bin&size=2097151", "", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=x", "", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=3000000", "", std::string(63, 'a'), 400, "invalid sync transfer\n"},
      {"HEAD", "path=a.bin&size=3000000", "xyz", "", 400, "invalid sync transfer\n"},
      {"HEAD", "path=.git/config&size=3000000", "", "", 403, "path is excluded from sync\n"},
      {"HEAD", "path=a/../b&size=3000000", "", "", 403, "path is excluded from sync\n"},
      {"HEAD", "path=.mossdrop-sync/x&size=3000000", "", "", 403, "path is excluded from sync\n"},
  };
  for (const auto& c : cases) {
    auto w = send(c.method, c.query, "", c.before, c.after);
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
    EXPECT_FALSE(w.headers.has("X-Transfer-Offset")) << c.query;
  }
}

TEST_F(SyncChunkTest, CommitChecksTheDigest) {
  std::string wrong = sha256Hex("something else");
  putAll(wrong);
  auto w = send("POST", sizeQuery(), "", "", wrong);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  EXPECT_FALSE(fs::exists(root_ + "/big.bin"));
  // The stage was thrown away: the next attempt starts from 0.
  w = send("HEAD", sizeQuery(), "", "", wrong);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.headers.get("X-Transfer-Offset"), "0");
}

TEST_F(SyncChunkTest, CommitInstallsAndReplaysAnswerTheSame) {
  putAll();
  auto w = send("POST", sizeQuery());
  ASSERT_EQ(w.status, 204);
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  std::ifstream in(root_ + "/big.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data_);
  // Repeated after success: still 204 while the destination holds the digest.
  EXPECT_EQ(send("POST", sizeQuery()).status, 204);
  EXPECT_EQ(send("HEAD", sizeQuery()).headers.get("X-Transfer-Offset"), "0");
  std::ofstream(root_ + "/big.bin") << "changed";
  EXPECT_EQ(send("POST", sizeQuery()).status, 409);
}

TEST_F(SyncChunkTest, BeforeMustMatchAndStageStays) {
  std::ofstream(root_ + "/big.bin") << "current";
  putAll();
  auto w = send("POST", sizeQuery());  // before "" but the file exists
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(send("HEAD", sizeQuery()).headers.get("X-Transfer-Offset"), std::to_string(data_.size()));
  // Naming the current digest as before is another transfer; it installs.
  std::string before = sha256Hex("current");
  ASSERT_EQ(send("PUT", sizeQuery() + "&offset=0", data_, before).status, 204);
  EXPECT_EQ(send("POST", sizeQuery(), "", before).status, 204);
  EXPECT_EQ(fs::file_size(root_ + "/big.bin"), data_.size());
}

}  // namespace
}  // namespace mossdrop
