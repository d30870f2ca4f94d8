#include "target/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mossdrop {
namespace {

const std::string kX(64, 'a');
const std::string kY(64, 'b');
const std::string kZ(64, 'c');

SyncManifest filesOf(std::map<std::string, std::string> files) {
  SyncManifest m;
  m.Files = std::move(files);
  return m;
}

// One path with the given digests on each side ("" for no file) and in the
// baseline (nullopt for no entry).
struct OnePath {
  std::string local, remote;
  std::optional<std::string> base;
};

SyncPlan planOne(const OnePath& p, SyncBaseline& baseline, const std::string& name = "f.txt") {
  SyncManifest local, remote;
  if (!p.local.empty()) local.Files[name] = p.local;
  if (!p.remote.empty()) remote.Files[name] = p.remote;
  if (p.base) baseline[name] = *p.base;
  return planSync(local, remote, baseline);
}

TEST(PlanSyncTest, DecisionTable) {
  enum Want { kNone, kFetch, kSend, kConflict };
  struct Case {
    const char* what;
    OnePath in;
    Want want;
    std::optional<std::string> baseAfter;  // for kNone; changes keep the entry as it was
    bool dirty;
  } cases[] = {
      {"in sync", {kX, kX, kX}, kNone, kX, false},
      {"same on both, no entry", {kX, kX, {}}, kNone, kX, true},
      {"same on both, stale entry", {kX, kX, kY}, kNone, kX, true},
      {"deleted on both", {"", "", kX}, kNone, {}, true},
      {"main changed", {kX, kY, kX}, kFetch, {}, false},
      {"main deleted", {kX, "", kX}, kFetch, {}, false},
      {"new on main", {"", kY, {}}, kFetch, {}, false},
      {"target changed", {kY, kX, kX}, kSend, {}, false},
      {"target deleted", {"", kX, kX}, kSend, {}, false},
      {"new on target", {kY, "", {}}, kSend, {}, false},
      {"target changed, main deleted", {kY, "", kX}, kSend, {}, false},
      {"both changed", {kY, kZ, kX}, kConflict, {}, false},
      {"different on first sync", {kY, kZ, {}}, kConflict, {}, false},
      {"target deleted, main changed", {"", kZ, kX}, kFetch, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncBaseline baseline;
    SyncPlan plan = planOne(c.in, baseline);
    EXPECT_EQ(plan.dirty, c.dirty);
    if (c.want == kNone) {
      EXPECT_TRUE(plan.changes.empty());
      if (c.baseAfter) {
        EXPECT_EQ(baseline, (SyncBaseline{{"f.txt", *c.baseAfter}}));
      } else {
        EXPECT_TRUE(baseline.empty());
      }
      continue;
    }
    ASSERT_EQ(plan.changes.size(), 1u);
    const SyncChange& ch = plan.changes[0];
    EXPECT_EQ(ch, (SyncChange{"f.txt", c.in.local, c.in.remote, c.want == kSend, c.want == kConflict}));
    // A planned change leaves the baseline to recordSync.
    EXPECT_EQ(baseline.contains("f.txt"), c.in.base.has_value());
    if (c.in.base) {
      EXPECT_EQ(baseline["f.txt"], *c.in.base);
    }
  }
}

TEST(PlanSyncTest, EmptySidesPlanNothing) {
  SyncBaseline baseline;
  SyncPlan plan = planSync({}, {}, baseline);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_FALSE(plan.dirty);
}

TEST(ManifestExcludesTest, RulesAndSkipEntries) {
  struct Case {
    std::map<std::string, std::string> ignore;
    std::vector<std::string> skip;
    std::string name;
    bool excluded;
  } cases[] = {
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "x/a.log", true},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "keep.log", false},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "build", false},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "build/x.txt", true},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "a/build/b/x.txt", true},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "top.txt", true},
      {{{".", "*.log\n!keep.log\nbuild/\n/top.txt\n"}}, {}, "x/top.txt", false},
      {{{".", "*.LOG"}}, {}, "A.Log", true},
      // Ignore files are found by folder without regard to case, and rule a
      // path relative to their own folder.
      {{{"Docs", "/*.md"}}, {}, "docs/a.md", true},
      {{{"Docs", "/*.md"}}, {}, "docs/sub/a.md", false},
      {{{"Docs", "/*.md"}}, {}, "a.md", false},
      {{{".", "*.log"}, {"sub", "!*.log"}}, {}, "sub/a.log", false},
      // Skip entries: the path itself or any parent folder, in any case, but
      // whole components only.
      {{}, {"Build"}, "build/out.bin", true},
      {{}, {"Build"}, "build", true},
      {{}, {"a/B"}, "A/b/c/d.txt", true},
      {{}, {"a/B"}, "a/c.txt", false},
      {{}, {"Tool.EXE"}, "tool.exe", true},
      {{}, {"bu"}, "build/x", false},
      {{}, {"build/x"}, "build", false},
      {{}, {"caf\xc3\x89"}, "caf\xc3\xa9/x", true},
      {{}, {}, "anything", false},
  };
  for (const Case& c : cases) {
    SyncManifest m;
    m.Ignore = c.ignore;
    m.Skip = c.skip;
    EXPECT_EQ(manifestExcludes(m)(c.name), c.excluded) << c.name;
  }
}

// A path listed on one side only (so a plan would copy it) and known to the
// baseline: once either side excludes it, nothing is planned and the entry
// goes.
TEST(PlanSyncTest, EitherSideExcludes) {
  struct Case {
    const char* what;
    bool ruleOnTarget;  // the rule is the target's; otherwise the main computer's
    std::map<std::string, std::string> ignore;
    std::vector<std::string> skip;
    std::string name;
    bool fileOnTarget;
  } cases[] = {
      {"target's rule, target's file", true, {{".", "*.log"}}, {}, "a.log", true},
      {"target's rule, main's file", true, {{".", "*.log"}}, {}, "a.log", false},
      {"main's rule, target's file", false, {{".", "*.LOG"}}, {}, "x/A.log", true},
      {"main's rule, main's file", false, {{".", "*.log"}}, {}, "a.log", false},
      {"main's folder rule in other case", false, {{"DOCS", "*.md"}}, {}, "docs/a.md", true},
      {"main's ignored folder", false, {{".", "build/"}}, {}, "build/x/y.bin", true},
      {"main's skip entry", false, {}, {"Build"}, "build/out.bin", true},
      {"target's skip entry", true, {}, {"tool.EXE"}, "Tool.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncManifest target, main;
    SyncManifest& ruled = c.ruleOnTarget ? target : main;
    ruled.Ignore = c.ignore;
    ruled.Skip = c.skip;
    (c.fileOnTarget ? target : main).Files[c.name] = kX;
    (c.fileOnTarget ? target : main).Files["other.txt"] = kY;
    SyncBaseline baseline{{c.name, kZ}};
    SyncPlan plan = planSync(target, main, baseline);
    // The path that no rule touches is still planned.
    ASSERT_EQ(plan.changes.size(), 1u);
    EXPECT_EQ(plan.changes[0].name, "other.txt");
    EXPECT_TRUE(plan.dirty);
    EXPECT_TRUE(baseline.empty());
  }

  // Once the rule is lifted the path counts as new on both sides.
  SyncBaseline baseline;
  SyncPlan plan = planSync(filesOf({{"a.log", kX}}), filesOf({{"a.log", kY}}), baseline);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_TRUE(plan.changes[0].conflict);
}

TEST(PlanSyncTest, UnsafePathsLeaveTheBaselineAndAreNeverPlanned) {
  for (std::string name : {"a/../b", "./a", "a//b", "/a", "a/", ".git/config", "x/.GIT/y", "AUX", "x/com1",
                           "a.", "b ", ".mossdrop-sync/x", "x/.mossdrop-part-1", "Mossdrop.exe", "a\\b", "c:x",
                           "caf\xc3"}) {
    SCOPED_TRACE(name);
    for (bool onTarget : {true, false}) {
      SyncManifest target, main;
      (onTarget ? target : main).Files[name] = kX;
      SyncBaseline baseline{{name, kY}};
      SyncPlan plan = planSync(target, main, baseline);
      EXPECT_TRUE(plan.changes.empty());
      EXPECT_TRUE(plan.dirty);
      EXPECT_TRUE(baseline.empty());
    }
  }
}

TEST(PlanSyncTest, Order) {
  SyncManifest target = filesOf({
      {"b.txt", kX},           // unchanged here, deleted on main: removed on the target
      {"a.txt", kY},           // changed here: sent
      {"docs/.gitignore", kY}, // changed here: sent
      {"B.txt", kY},           // new here: sent
      {"c.txt", kY},           // deleted on main, changed here: sent back
  });
  SyncManifest main = filesOf({
      {"a.txt", kX},
      {"docs/.gitignore", kX},
      {"x/.GitIgnore", kX},    // deleted on the target: deleted on main
      {"z.txt", kX},           // deleted on the target: deleted on main
      {"m/n.txt", kZ},         // new on main: fetched
  });
  SyncBaseline baseline{{"b.txt", kX}, {"a.txt", kX}, {"docs/.gitignore", kX}, {"x/.GitIgnore", kX},
                        {"z.txt", kX}, {"c.txt", kX}};
  SyncPlan plan = planSync(target, main, baseline);
  std::vector<std::string> names;
  for (const SyncChange& c : plan.changes) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "z.txt", "B.txt", "a.txt", "c.txt", "m/n.txt",
                                             "x/.GitIgnore", "docs/.gitignore"}));
  EXPECT_FALSE(plan.dirty);
}

TEST(RecordSyncTest, SetsReplacesAndRemoves) {
  SyncBaseline baseline;
  recordSync(baseline, "a", kX);
  recordSync(baseline, "b", kX);
  recordSync(baseline, "a", kY);
  recordSync(baseline, "b", "");
  recordSync(baseline, "c", "");
  EXPECT_EQ(baseline, (SyncBaseline{{"a", kY}}));
}

}  // namespace
}  // namespace mossdrop
