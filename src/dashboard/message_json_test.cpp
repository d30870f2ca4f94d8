// The live socket's messages as JSON text: member order, members that are
// left out, and text that can never be read as markup. The socket itself
// is exercised end to end (tests/e2e/test_live.py).
#include "dashboard/message_json.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

// Each case compares whole strings, so member order, left-out members and escaping are all checked
// byte for byte.
TEST(LiveMessageTest, EncodedMessages) {
  // One report with phase "idle", size -1, a 64-character id and age 3001. The expected text shows
  // every other counter as 0.
  auto targets = std::make_shared<const std::vector<SyncTargetReport>>(std::vector<SyncTargetReport>{
      SyncTargetReport{SyncReport{.Phase = "idle", .Size = -1}, std::string(64, 'a'), 3001}});
  // An empty but non-null list. It must still encode as an empty array, like a null list.
  auto noTargets = std::make_shared<const std::vector<SyncTargetReport>>();

  // A default view has an empty path and parentURL, which the snapshot shows as "path":"" and
  // "parentURL":"".
  DirectoryView top;
  top.Entries.push_back(EntryView{"<b>&.txt", "/download?path=%3Cb%3E%26.txt", "1 B", "2026-01-02 03:04", false,
                                  1767322440000000000, 1});
  // A folder with no entries and the unavailable error. The error's text must appear as a trailing
  // "error" member.
  DirectoryView gone{"a/b", "/?path=a", {}, std::string(kFolderUnavailable)};

  // what labels a failing case, m is the input and json is the exact expected text including its
  // line feed.
  struct Case {
    const char* what;
    DashboardMessage m;
    std::string json;
  } cases[] = {
      {"snapshot",
       DashboardMessage{"snapshot", 5, targets, std::vector<TrafficSample>{{1, 2, 3}, {4, 5, 6}}, std::nullopt,
                        shareView(top)},
       R"({"type":"snapshot","now":5,"targets":[{"phase":"idle","uploadQueued":0,"downloadQueued":0,)"
       R"("deleteQueued":0,"completed":0,"failed":0,"active":"","bytes":0,"size":-1,"uploadRate":0,)"
       R"("downloadRate":0,"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","ageMillis":3001}],)"
       R"("history":[{"time":1,"upload":2,"download":3},{"time":4,"upload":5,"download":6}],)"
       R"("files":{"path":"","parentURL":"","entries":[{"name":"\u003cb\u003e\u0026.txt",)"
       R"("url":"/download?path=%3Cb%3E%26.txt","size":"1 B","modified":"2026-01-02 03:04","isDir":false,)"
       R"("modTime":1767322440000000000,"bytes":1}]}})"
       "\n"},
      {"update without targets, sample only", DashboardMessage{"update", 7, noTargets, std::nullopt, TrafficSample{7, 0, 9}, nullptr},
       "{\"type\":\"update\",\"now\":7,\"targets\":[],\"sample\":{\"time\":7,\"upload\":0,\"download\":9}}\n"},
      {"update with an unavailable folder",
       DashboardMessage{"update", 8, nullptr, std::nullopt, std::nullopt, shareView(gone)},
       R"({"type":"update","now":8,"targets":[],"files":{"path":"a/b","parentURL":"/?path=a","entries":[],)"
       R"("error":"This folder is unavailable. It may have been moved or deleted."}})"
       "\n"},
  };
  // The message after << names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(encodeDashboardMessage(c.m), c.json) << c.what;
}

}  // namespace
}  // namespace mossdrop
