/*
 * Checks the ignore layer from the ignore-file text to the final verdict. It covers how
 * parseIgnore turns single lines into rules and which lines yield none, how ignoreClassEnd scans
 * brackets, and what compiled globs match. It also covers IgnoreRules verdicts across nested
 * folders and how readIgnoreFile treats paths that count as absent. Most tests are tables run in a
 * loop, and each assertion streams its input so that a failure names the case.
 */
#include "synctree/ignore.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace mossdrop {
namespace {

using testing::TempDir;
using testing::writeFile;

// Each row pairs one ignore line with the exact expression text it must produce. Every expression
// starts with (?i). A glob with no "/" other than a trailing one gets the (?:[^/]+/)* prefix, so
// it matches after any number of leading components. A leading or middle "/" anchors the pattern
// at the start instead.
TEST(ParseIgnoreTest, Translation) {
  struct Case {
    std::string line;
    bool include, dirOnly;
    std::string regexp;
  } cases[] = {
      {"*.log", false, false, R"((?i)^(?:[^/]+/)*[^/]*\.log$)"},
      {"/build", false, false, R"((?i)^build$)"},
      {"build/", false, true, R"((?i)^(?:[^/]+/)*build$)"},
      {"docs/*.md", false, false, R"((?i)^docs/[^/]*\.md$)"},
      {"**/temp", false, false, R"((?i)^(?:[^/]+/)*temp$)"},
      {"cache/**", false, false, R"((?i)^cache/(?s:.*)$)"},
      {"a/**/b", false, false, R"((?i)^a/(?:[^/]+/)*b$)"},
      {"!keep.log", true, false, R"((?i)^(?:[^/]+/)*keep\.log$)"},
      {"[!0-9]*", false, false, R"((?i)^(?:[^/]+/)*[^/0-9][^/]*$)"},
      {"a**b", false, false, R"((?i)^(?:[^/]+/)*a[^/]*b$)"},
      // Beyond the basic table: escapes, classes, trailing spaces, bytes.
      {"**", false, false, R"((?i)^(?:[^/]+/)*(?s:.*)$)"},
      {"x/**y", false, false, R"((?i)^x/[^/]*y$)"},
      {"f?o", false, false, R"((?i)^(?:[^/]+/)*f[^/]o$)"},
      {"\\#note", false, false, R"((?i)^(?:[^/]+/)*#note$)"},
      {"\\!bang", false, false, R"((?i)^(?:[^/]+/)*!bang$)"},
      {"foo\\ ", false, false, R"((?i)^(?:[^/]+/)*foo $)"},
      {"foo  ", false, false, R"((?i)^(?:[^/]+/)*foo$)"},
      {"foo\\\\ ", false, false, R"((?i)^(?:[^/]+/)*foo\\$)"},
      {"a+b(c)|{d}^$", false, false, R"((?i)^(?:[^/]+/)*a\+b\(c\)\|\{d\}\^\$$)"},
      {"[^a-c]x", false, false, R"((?i)^(?:[^/]+/)*[^/a-c]x$)"},
      {"[]a]", false, false, R"((?i)^(?:[^/]+/)*[]a]$)"},
      {"[[:digit:]]?", false, false, R"((?i)^(?:[^/]+/)*[[:digit:]][^/]$)"},
      {"x\\*y", false, false, R"((?i)^(?:[^/]+/)*x\*y$)"},
      {"/a/b/", false, true, R"((?i)^a/b$)"},
      {"  lead", false, false, R"((?i)^(?:[^/]+/)*  lead$)"},
      {"caf\xc3\xa9", false, false, "(?i)^(?:[^/]+/)*caf\xc3\xa9$"},
      {"line\r", false, false, R"((?i)^(?:[^/]+/)*line$)"},
  };
  // A single line must give exactly one rule. ASSERT stops the test before rules[0] is read when
  // it does not.
  for (const auto& c : cases) {
    auto rules = parseIgnore(c.line);
    ASSERT_EQ(rules.size(), 1u) << c.line;
    EXPECT_EQ(rules[0].include, c.include) << c.line;
    EXPECT_EQ(rules[0].dirOnly, c.dirOnly) << c.line;
    // pattern() returns the text the RE2 was built from, so this compares the generated expression
    // character for character.
    EXPECT_EQ(rules[0].pattern->pattern(), c.regexp) << c.line;
  }
}

// None of these lines yields a rule. They are blank, a comment, an unclosed or "/"-holding class,
// an inverted range, or a trailing lone backslash. Some leave nothing once "!", slashes or "\r"
// are stripped. In "[]" and "x[\\]" the "]" is a member or escaped, so the class never closes.
TEST(ParseIgnoreTest, LinesWithoutRule) {
  for (std::string line : {"", "   ", "# comment", "#", "x[a/b]", "x[abc", "foo\\", "!", "/", "//",
                           "[z-a]", "[]", "\r", "x[\\]"}) {
    EXPECT_TRUE(parseIgnore(line).empty()) << line;
  }
}

// The text mixes "\r\n" and "\n" endings. The blank line, the comment and the invalid "x[" drop
// out, so the four survivors keep file order. The leading "/" of "/top.txt" anchors its
// expression.
TEST(ParseIgnoreTest, LinesInOrderWithBothLineEnds) {
  auto rules = parseIgnore("*.log\r\n\r\n# c\n!keep.log\nbuild/\r\nx[\n/top.txt");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].pattern->pattern(), R"((?i)^(?:[^/]+/)*[^/]*\.log$)");
  EXPECT_TRUE(rules[1].include);
  EXPECT_TRUE(rules[2].dirOnly);
  EXPECT_EQ(rules[2].pattern->pattern(), R"((?i)^(?:[^/]+/)*build$)");
  EXPECT_EQ(rules[3].pattern->pattern(), R"((?i)^top\.txt$)");
}

// Ends are indices into glob. "[!]a]" counts the "]" right after "[!" as a member. "[[:x]" has no
// closing ":]", so "[:" is not skipped whole. "[a\\]" escapes its only "]" and leaves the class
// open.
TEST(IgnoreClassEndTest, Cases) {
  struct Case {
    std::string glob;
    size_t start;
    std::ptrdiff_t end;
  } cases[] = {
      {"[abc]", 0, 4},   {"x[a]", 1, 3},        {"[]a]", 0, 3},      {"[!]a]", 0, 4},
      {"[^]]", 0, 3},    {"[[:digit:]]", 0, 10}, {"[a\\]b]", 0, 5},   {"[[:x]", 0, 4},
      {"[abc", 0, -1},   {"[]", 0, -1},         {"[!]", 0, -1},      {"[a\\]", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignoreClassEnd(c.glob, c.start), c.end) << c.glob;
  }
}

TEST(CompileIgnoreGlobTest, Matching) {
  struct Case {
    std::string glob;
    bool anchored;
    std::string path;
    bool match;
  } cases[] = {
      {"*.log", false, "a.log", true},
      {"*.log", false, "x/y/A.LOG", true},
      {"*.log", false, "a.log/x", false},
      {"*.LOG", false, "a.log", true},
      {"build", true, "build", true},
      {"build", true, "x/build", false},
      {"docs/*.md", true, "docs/a/b.md", false},
      {"cache/**", true, "cache", false},
      {"cache/**", true, "cache/a/b", true},
      {"cache/**", true, "cache/a\nb", true},
      {"a/**/b", true, "a/b", true},
      {"a/**/b", true, "a/x/y/b", true},
      {"**", false, "any/thing/at/all", true},
      {"a?c", false, "a/c", false},
      {"a?c", false, "a\nc", true},
      {"[!0-9]*", false, "x9", true},
      {"[!0-9]*", false, "9x", false},
      {"[[:digit:]]x", false, "5x", true},
      {"[[:digit:]]x", false, "ax", false},
      {"foo ", false, "foo ", true},
      {"foo ", false, "foo", false},
      {"caf\xc3\xa9", false, "CAF\xc3\x89", true},
      {"a.b", false, "axb", false},
  };
  for (const auto& c : cases) {
    auto re = compileIgnoreGlob(c.glob, c.anchored);
    ASSERT_TRUE(re) << c.glob;
    EXPECT_EQ(RE2::PartialMatch(c.path, *re), c.match) << c.glob << " on " << c.path;
  }
  // An empty glob gives null. "[9-0]" also gives null because the engine refuses the inverted
  // range.
  EXPECT_FALSE(compileIgnoreGlob("", false));
  EXPECT_FALSE(compileIgnoreGlob("[9-0]", true));
}

// Parses each folder's text and stores it with set. A text that parses to no rules leaves no
// entry.
IgnoreRules rulesOf(std::initializer_list<std::pair<std::string, std::string>> files) {
  IgnoreRules rules;
  for (const auto& [folder, text] : files) rules.set(folder, parseIgnore(text));
  return rules;
}

// The top ignores *.log but re-includes keep.log, ignores folders named build at any depth, and
// ignores top.txt only at the top. sub re-includes logs below it. The key "Docs" is stored lower
// case, so both spellings of the path hit it.
TEST(IgnoreRulesTest, Verdicts) {
  IgnoreRules rules = rulesOf({
      {".", "*.log\n!keep.log\nbuild/\n/top.txt\n"},
      {"sub", "!*.log\n"},
      {"Docs", "*.md\n"},
      {"own", "own\n"},
  });
  struct Case {
    std::string name;
    bool isDir, ignored;
  } cases[] = {
      {"x/a.log", false, true},
      {"keep.log", false, false},
      {"x/keep.log", false, false},
      {"x/build", true, true},
      {"build", false, false},
      {"top.txt", false, true},
      {"x/top.txt", false, false},
      {"a.log", false, true},
      {"sub/a.log", false, false},   // a deeper file overrides
      {"sub/x/a.log", false, false},
      {"docs/a.md", false, true},    // keys ignore case
      {"DOCS/a.md", false, true},
      {"a.md", false, false},
      {"own", true, false},          // a folder's file never applies to itself
      {"own/own", false, true},
      {"plain.txt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.ignored(c.name, c.isDir), c.ignored) << c.name;
  }
}

TEST(IgnoreRulesTest, ExcludesThroughAncestors) {
  IgnoreRules rules = rulesOf({{".", "build/\ncache/**\n"}, {"a", "b/\n"}});
  struct Case {
    std::string name;
    bool excluded;
  } cases[] = {
      {"build/x.txt", true}, {"x/build/y/z.txt", true}, {"build", false},
      {"cache", false},      {"cache/x", true},         {"a/b/c.txt", true},
      {"b/c.txt", false},    {"a/c.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.excludes(c.name), c.excluded) << c.name;
  }
  // ignored judges only the name itself and not its ancestors.
  EXPECT_FALSE(rules.ignored("build/x.txt", false));  // a dir-only rule never matches a file
}

// set maps "" to ".". A comment-only file parses to no rules, so "a" gets no entry and only the
// top remains.
TEST(IgnoreRulesTest, EmptyRulesLeaveNoEntry) {
  IgnoreRules rules;
  rules.set("a", parseIgnore("# only a comment\n"));
  rules.set("", parseIgnore("*.x"));
  EXPECT_EQ(rules.folders.size(), 1u);
  EXPECT_TRUE(rules.folders.contains("."));
}

// Only a regular file's content comes back. A missing file, a path through a file, a folder and a
// symbolic link all read as "" with no error. The test skips where links cannot be made.
TEST(ReadIgnoreFileTest, AbsentKinds) {
  TempDir dir;
  writeFile(dir / "real/.gitignore", "*.log\n");
  writeFile(dir / "target.txt", "*.tmp\n");
  testing::fs::create_directories(dir / "folder/.gitignore");
  if (!testing::makeSymlink(dir / "target.txt", dir / "link.gitignore")) GTEST_SKIP() << testing::kNoSymlinks;

  auto text = readIgnoreFile(dir / "real/.gitignore");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "*.log\n");
  for (std::string rel : {"missing/.gitignore", "real/.gitignore/x", "folder/.gitignore", "link.gitignore"}) {
    auto absent = readIgnoreFile(dir / rel);
    ASSERT_TRUE(absent) << rel << ": " << absent.error().message();
    EXPECT_EQ(*absent, "") << rel;
  }
}

}  // namespace
}  // namespace mossdrop
