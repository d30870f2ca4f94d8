/*
 * Checks which texts parseSyncState accepts, and that syncStateJson output reads back unchanged
 * with no literal HTML-special characters.
 */
#include "target/state.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

TEST(SyncState, ReadsOneObjectOfTextsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<SyncBaseline> want;
  } cases[] = {
      {"{}", SyncBaseline{}},
      {"{\"a.txt\":\"d1\",\"docs/b\":\"d2\"}", SyncBaseline{{"a.txt", "d1"}, {"docs/b", "d2"}}},
      {" {\"x\":\"\"}\n", SyncBaseline{{"x", ""}}},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"{\"a\":null}", std::nullopt},
      {"{\"a\":\"x\"} {}", std::nullopt},
      {"{\"a\":\"x\"", std::nullopt},
  };
  // Whitespace around the one object is accepted. Trailing content, truncation and non-text values
  // are refused.
  for (const auto& c : cases) EXPECT_EQ(parseSyncState(c.text), c.want) << c.text;
}

TEST(SyncState, WrittenBaselineReadsBackTheSame) {
  SyncBaseline b{{"caf\xc3\xa9/<b>&.txt", "d1"}, {"a \"quoted\" name", "d2"}, {"z", ""}};
  std::string text = syncStateJson(b);
  // The characters <, > and & must appear only escaped in the written text.
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  EXPECT_EQ(parseSyncState(text), b) << text;
}

}  // namespace
}  // namespace mossdrop
