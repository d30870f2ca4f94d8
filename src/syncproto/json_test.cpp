/*
 * Checks the JSON writer's exact output: records stay in insertion order, markup characters and
 * non-UTF-8 bytes are escaped, maps come out in byte order whether built by jsonMap or reordered
 * by sortedKeys, and the file list document has its optional keys.
 */
#include "syncproto/json.h"

#include <gtest/gtest.h>

#include "syncproto/manifest.h"

namespace mossdrop {
namespace {

namespace json = boost::json;

TEST(WriteJsonTest, Texts) {
  struct Case {
    std::string name;
    json::value value;
    std::string want;
  } cases[] = {
      {"records keep their order", json::object{{"b", 1}, {"a", -2}, {"c", true}}, R"({"b":1,"a":-2,"c":true})"},
      {"markup characters", json::value("<a href='x'>&amp;</a>"),
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"markup in keys", json::object{{"<k&>", "v"}}, R"({"\u003ck\u0026\u003e":"v"})"},
      {"quotes, backslashes, control characters", json::value("\"\\\n\t\x01"), R"("\"\\\n\t\u0001")"},
      {"UTF-8 stays", json::value("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bytes that are not UTF-8", json::value("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
      {"surrogate and overlong forms", json::value("\xed\xa0\x80/\xc0\xaf"),
       R"("\ufffd\ufffd\ufffd/\ufffd\ufffd")"},
      {"64-bit numbers", json::array{INT64_MAX, INT64_MIN, 0}, "[9223372036854775807,-9223372036854775808,0]"},
      {"empty containers", json::object{{"a", json::array{}}, {"b", json::object{}}}, R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.want) << c.name;
  // The line feed is added only after the escaped text, and nothing else changes.
  EXPECT_EQ(writeJson(json::array{}, JsonEnding::lineFeed), "[]\n");
}

TEST(WriteJsonTest, MapsInByteOrder) {
  std::map<std::string, int64_t> m = {{"b", 1}, {"a/b", 2}, {"a.b", 3}, {"\xc3\xa9", 4}, {"B", 5}, {"z", 6}};
  // "." (0x2e) before "/" (0x2f); upper case before lower case; bytes above
  // 0x7f after every ASCII byte.
  const std::string want = R"({"B":5,"a.b":3,"a/b":2,"b":1,"z":6,"é":4})";
  EXPECT_EQ(writeJson(jsonMap(m)), want);

  json::object unordered;
  // The keys are added in a scrambled order, so only sortedKeys can give the same text as jsonMap.
  for (const char* key : {"z", "\xc3\xa9", "a/b", "B", "a.b", "b"}) unordered[key] = m[key];
  EXPECT_EQ(writeJson(sortedKeys(unordered)), want);
}

TEST(ManifestJsonTest, Documents) {
  SyncManifest full;
  full.Files = {{"b.txt", "bb"}, {"a <&> b.txt", "aa"}, {"big.bin", "cc"}};
  full.Ignore = {{".", "*.log\n"}, {"Docs", "!keep.log\n"}};
  full.Skip = {"tools/app", "link"};
  full.Large = {{"big.bin", 3000000000}};
  // Sixty-four "f" characters, the length of a target ID in the other tests.
  const std::string id(64, 'f');

  struct Case {
    std::string name;
    SyncManifest m;
    std::string id;
    bool chunks;
    std::string want;
  } cases[] = {
      {"empty folder on the main computer", SyncManifest{}, id, true,
       R"({"id":")" + id + R"(","files":{},"ignore":{},"chunks":true})" "\n"},
      {"a scan alone", SyncManifest{}, "", false, R"({"files":{},"ignore":{}})" "\n"},
      {"every field", full, id, true,
       R"({"id":")" + id +
           R"(","files":{"a \u003c\u0026\u003e b.txt":"aa","b.txt":"bb","big.bin":"cc"},)"
           R"("ignore":{".":"*.log\n","Docs":"!keep.log\n"},"skip":["tools/app","link"],)"
           R"("large":{"big.bin":3000000000},"chunks":true})" "\n"},
  };
  // "a <&> b.txt" comes before "b.txt" in byte order and is escaped in the key, and "." (0x2e)
  // comes before "Docs".
  for (const auto& c : cases) EXPECT_EQ(syncManifestJson(c.m, c.id, c.chunks), c.want) << c.name;

  // The one-argument form takes id and chunks from the manifest itself, so it must match the
  // explicit call.
  full.ID = id;
  full.Chunks = true;
  EXPECT_EQ(syncManifestJson(full), syncManifestJson(full, id, true));
}

}  // namespace
}  // namespace mossdrop
