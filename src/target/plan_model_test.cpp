// A randomized model of whole sync cycles: two folders held in memory, random
// edits on both sides, planning, and the plan applied with the same
// compare-before-change rules the real operations follow. Checks, for
// thousands of seeded rounds, that no content is lost, that conflicts keep
// the target's copy and that clean cycles converge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/random.h"
#include "synctree/ignore.h"
#include "target/plan.h"

namespace mossdrop {
namespace {

// Relative path to content.
using Folder = std::map<std::string, std::string>;

std::string digestOf(const std::string& content) {
  static std::map<std::string, std::string> memo;
  auto [it, added] = memo.try_emplace(content);
  if (added) it->second = sha256Hex(content);
  return it->second;
}

std::string digestAt(const Folder& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : digestOf(it->second);
}

// Ignore files compile once per text; the model reads them very often.
const std::vector<IgnoreRule>& rulesOf(const std::string& text) {
  static std::map<std::string, std::vector<IgnoreRule>> memo;
  auto [it, added] = memo.try_emplace(text);
  if (added) it->second = parseIgnore(text);
  return it->second;
}

std::string ignoreFileIn(const std::string& folder) {
  return folder.empty() || folder == "." ? std::string(kIgnoreFileName) : folder + "/" + std::string(kIgnoreFileName);
}

bool isIgnoreFile(const std::string& name) {
  return name == kIgnoreFileName || name.ends_with("/" + std::string(kIgnoreFileName));
}

struct Dir {
  std::map<std::string, Dir> dirs;
  std::map<std::string, std::string> files;
};

void walk(const Dir& dir, const std::string& rel, IgnoreRules& rules, SyncManifest& m) {
  if (auto it = dir.files.find(std::string(kIgnoreFileName)); it != dir.files.end() && !it->second.empty()) {
    m.Ignore[rel.empty() ? "." : rel] = it->second;
    rules.set(rel, rulesOf(it->second));
  }
  std::set<std::string> names;
  for (const auto& [name, sub] : dir.dirs) names.insert(name);
  for (const auto& [name, content] : dir.files) names.insert(name);
  for (const std::string& name : names) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    if (auto d = dir.dirs.find(name); d != dir.dirs.end()) {
      if (!safeSyncPath(path) || rules.ignored(path, true)) {
        if (safeSyncPath(path)) m.Skip.push_back(path);
        continue;
      }
      walk(d->second, path, rules, m);
    } else if (safeSyncPath(path) && !rules.ignored(path, false)) {
      m.Files[path] = digestOf(dir.files.at(name));
    }
  }
}

// What a scan of the folder lists: folders before their contents, entries in
// byte order, each folder's ignore file in force for what lies below it.
SyncManifest scanOf(const Folder& f) {
  Dir top;
  for (const auto& [path, content] : f) {
    Dir* d = &top;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      d = &d->dirs[path.substr(start, slash - start)];
    }
    d->files[path.substr(start)] = content;
  }
  SyncManifest m;
  IgnoreRules rules;
  walk(top, "", rules, m);
  return m;
}

// Whether the side's own operations refuse the path: the ignore files on the
// way, as they are now, exclude it or a folder above it.
bool blocked(const Folder& f, const std::string& name) {
  if (!safeSyncPath(name)) return true;
  IgnoreRules rules;
  std::string base = ".";
  size_t start = 0;
  for (;;) {
    if (auto it = f.find(ignoreFileIn(base)); it != f.end() && !it->second.empty()) {
      rules.set(base, rulesOf(it->second));
    }
    size_t slash = name.find('/', start);
    bool last = slash == std::string::npos;
    std::string part = name.substr(start, last ? std::string::npos : slash - start);
    std::string next = base == "." ? part : base + "/" + part;
    if (rules.ignored(next, !last)) return true;
    if (last) return false;
    base = next;
    start = slash + 1;
  }
}

// Names are drawn from small pools so that both sides meet on the same
// paths often. File names all hold a dot and folder names none, so a path
// is never a file on one side and a folder on the other. Folders that differ
// only in case hold no ignore file: the manifest names ignore files by
// folder without regard to case, which a case-sensitive disk cannot mirror
// for two such folders.
const std::vector<std::string> kFolders = {"", "d", "n", "N", "d/e", "build", "d/build", "n/E"};
const std::vector<std::string> kIgnoreFolders = {"", "d", "d/e", "build"};
// "-a.log" sorts before ".gitignore" in its folder.
const std::vector<std::string> kFileNames = {"a.txt", "A.txt", "b.log",      "B.LOG",
                                             "keep.log", "x.tmp", ".GitIgnore", "-a.log"};
const std::vector<std::string> kIgnoreLines = {"*.log", "!keep.log", "build/", "/a.txt", "e/",   "*.TMP",
                                               "D/",    "**/b.log",  "x*",     "",       "# c", "E/*.txt", "!*.log"};

using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, int percent) { return static_cast<int>(pick(rng, 100)) < percent; }

struct Edit {
  std::string name;
  std::optional<std::string> content;  // nullopt: deleted
};

Edit randomEdit(const Folder& f, Rng& rng, const std::string& near = "") {
  if (!near.empty() && chance(rng, 50)) {
    if (chance(rng, 25)) return {near, std::nullopt};
    return {near, "v" + std::to_string(pick(rng, 5))};
  }
  if (!f.empty() && chance(rng, 25)) {
    auto it = f.begin();
    std::advance(it, pick(rng, f.size()));
    return {it->first, std::nullopt};
  }
  if (chance(rng, 15)) {
    std::string text;
    for (size_t n = pick(rng, 4); n > 0; --n) text += kIgnoreLines[pick(rng, kIgnoreLines.size())] + "\n";
    return {ignoreFileIn(kIgnoreFolders[pick(rng, kIgnoreFolders.size())]), text};
  }
  const std::string& folder = kFolders[pick(rng, kFolders.size())];
  const std::string& file = kFileNames[pick(rng, kFileNames.size())];
  // Few contents, so that both sides sometimes make the same edit.
  return {folder.empty() ? file : folder + "/" + file, "v" + std::to_string(pick(rng, 5))};
}

void applyEdit(Folder& f, const Edit& e) {
  if (e.content) {
    f[e.name] = *e.content;
  } else {
    f.erase(e.name);
  }
}

struct Copy {
  std::string name;
  std::string content;
};

struct World {
  Folder target, main;
  SyncBaseline baseline;
  std::vector<Copy> copies;  // conflict copies on the target, never removed
};

std::string describe(const World& w) {
  std::ostringstream out;
  auto folder = [&](const char* title, const Folder& f) {
    out << title << ":";
    for (const auto& [name, content] : f) out << " " << name << "=" << testing::PrintToString(content);
    out << "\n";
  };
  folder("target", w.target);
  folder("main", w.main);
  out << "baseline:";
  for (const auto& [name, digest] : w.baseline) out << " " << name << "=" << digest.substr(0, 6);
  out << "\n";
  return out.str();
}

std::string describe(const std::vector<SyncChange>& changes) {
  std::ostringstream out;
  for (const SyncChange& c : changes) {
    out << "  " << c.name << (c.toMain ? (c.local.empty() ? " delete-on-main" : " send")
                                       : (c.remote.empty() ? " remove-on-target" : c.conflict ? " conflict" : " fetch"))
        << "\n";
  }
  return out.str();
}

// Carries one change out as the real operations would: every step requires
// the file to still have the digest planning saw, and the side's own ignore
// files may refuse the path. meddle runs between the steps, where another
// program may change files; it receives the change's path.
bool applyChange(World& w, const SyncChange& c, const std::function<void(const std::string&)>& meddle) {
  meddle(c.name);
  if (c.toMain && !c.local.empty()) {
    // PUT: the target's file as body, "X-Sync-Before" remote, "X-Sync-After" local.
    auto it = w.target.find(c.name);
    if (blocked(w.target, c.name) || it == w.target.end()) return false;
    std::string body = it->second;
    meddle(c.name);
    if (digestOf(body) != c.local || blocked(w.main, c.name) || digestAt(w.main, c.name) != c.remote) return false;
    w.main[c.name] = body;
    return true;
  }
  if (c.toMain) {
    // DELETE with "X-Sync-Before" remote.
    if (blocked(w.main, c.name) || c.remote.empty() || digestAt(w.main, c.name) != c.remote) return false;
    w.main.erase(c.name);
    return true;
  }
  if (c.remote.empty()) {
    // Removal on the target with before = local.
    if (blocked(w.target, c.name) || c.local.empty() || digestAt(w.target, c.name) != c.local) return false;
    w.target.erase(c.name);
    return true;
  }
  // GET, then the conflict copy, then receive with before = local and
  // after = remote.
  auto served = w.main.find(c.name);
  if (blocked(w.main, c.name) || served == w.main.end()) return false;
  std::string body = served->second;
  meddle(c.name);
  if (c.conflict) {
    auto it = w.target.find(c.name);
    if (blocked(w.target, c.name) || it == w.target.end() || digestOf(it->second) != c.local) return false;
    w.copies.push_back({c.name, it->second});
    meddle(c.name);
  }
  if (blocked(w.target, c.name) || digestOf(body) != c.remote || digestAt(w.target, c.name) != c.local) return false;
  w.target[c.name] = body;
  return true;
}

struct CycleResult {
  SyncPlan plan;
  bool allApplied = true;
  bool ignoreChanged = false;  // some change concerned an ignore file
};

// How often each thing happened over all rounds.
struct Tally {
  static constexpr int kKinds = 5;  // send, delete on main, fetch, conflict, remove on target
  int applied[kKinds] = {};
  int failed = 0;    // changes that failed
  int excluded = 0;  // differing paths that a rule kept out of sync

  static int kind(const SyncChange& c) {
    if (c.toMain) return c.local.empty() ? 1 : 0;
    if (c.remote.empty()) return 4;
    return c.conflict ? 3 : 2;
  }
};

class Model {
 public:
  Model(uint64_t seed, Tally& tally) : seed_(seed), rng_(seed), tally_(tally) {}

  // Plans and applies one cycle, then checks what every cycle must keep.
  // With concurrent set, other programs edit both folders while it runs.
  CycleResult cycle(bool concurrent) {
    CycleResult r;
    SyncBaseline before = w_.baseline;
    // Content either side must keep unless the cycle may replace it: what
    // the folders hold at planning time and what is written meanwhile.
    struct Held {
      bool onTarget;
      std::string name, content;
    };
    std::vector<Held> held;
    for (const auto& [name, content] : w_.target) held.push_back({true, name, content});
    for (const auto& [name, content] : w_.main) held.push_back({false, name, content});

    SyncManifest local = scanOf(w_.target), remote = scanOf(w_.main);
    r.plan = planSync(local, remote, w_.baseline);
    trace_ << "plan" << (concurrent ? " (concurrent edits)" : "") << ":\n" << describe(r.plan.changes);

    // Mostly edits the path of the change under way, sometimes another one.
    auto meddle = [&](const std::string& name) {
      if (!concurrent || !chance(rng_, 15)) return;
      bool onTarget = chance(rng_, 50);
      Folder& f = onTarget ? w_.target : w_.main;
      Edit e = randomEdit(f, rng_, name);
      trace_ << "  meanwhile on " << (onTarget ? "target" : "main") << ": " << e.name << " = "
             << (e.content ? testing::PrintToString(*e.content) : "(deleted)") << "\n";
      // Whatever stood there was replaced by the user, not by sync.
      std::erase_if(held, [&](const Held& h) { return h.onTarget == onTarget && h.name == e.name; });
      if (e.content) held.push_back({onTarget, e.name, *e.content});
      applyEdit(f, e);
    };

    for (const SyncChange& c : r.plan.changes) {
      if (isIgnoreFile(c.name)) r.ignoreChanged = true;
      size_t copiesBefore = w_.copies.size();
      bool ok = applyChange(w_, c, meddle);
      trace_ << "  " << c.name << (ok ? " applied" : " failed") << "\n";
      if (!ok) {
        r.allApplied = false;
        ++tally_.failed;
        continue;
      }
      ++tally_.applied[Tally::kind(c)];
      recordSync(w_.baseline, c.name, c.result());
      if (c.conflict) {
        bool copied = false;
        for (size_t i = copiesBefore; i < w_.copies.size(); ++i) {
          copied |= w_.copies[i].name == c.name && digestOf(w_.copies[i].content) == c.local;
        }
        if (!copied) fail("conflict on " + c.name + " replaced the target's file without a copy");
      }
    }

    // Only a version both computers held at the last sync may be replaced
    // or deleted; every other version stays at its path on either side or
    // in a conflict copy.
    for (const Held& h : held) {
      auto b = before.find(h.name);
      if (b != before.end() && b->second == digestOf(h.content)) continue;
      auto at = [&](const Folder& f) {
        auto it = f.find(h.name);
        return it != f.end() && it->second == h.content;
      };
      bool kept = at(w_.target) || at(w_.main);
      for (const Copy& c : w_.copies) kept |= c.name == h.name && c.content == h.content;
      if (!kept) {
        fail("lost " + testing::PrintToString(h.content) + " of " + h.name + " held by " +
             (h.onTarget ? "the target" : "the main computer"));
      }
    }

    // Without concurrent edits a change made on one side only, deletions
    // included, reaches the other side.
    if (!concurrent) {
      auto localExcludes = manifestExcludes(local), remoteExcludes = manifestExcludes(remote);
      std::set<std::string> names;
      for (const auto& [name, digest] : local.Files) names.insert(name);
      for (const auto& [name, digest] : remote.Files) names.insert(name);
      for (const std::string& name : names) {
        if (localExcludes(name) || remoteExcludes(name)) continue;
        auto b = before.find(name);
        std::string base = b == before.end() ? std::string() : b->second;
        std::string l = local.Files.contains(name) ? local.Files.at(name) : "";
        std::string r = remote.Files.contains(name) ? remote.Files.at(name) : "";
        if (l == r || (l != base && r != base)) continue;
        const std::string& want = l != base ? l : r;
        if (digestAt(w_.target, name) != want || digestAt(w_.main, name) != want) {
          fail("the change of " + name + " on " + (l != base ? "the target" : "the main computer") +
               " did not reach the other side");
        }
      }
    }
    return r;
  }

  // Checks a cycle that ran without concurrent edits: every change applied,
  // and the sides agree on every path that neither excludes, so that the
  // next plan is empty. A cycle that changed ignore files may have brought
  // into sync paths that were excluded when it planned; further clean cycles
  // then run until one changes no ignore file.
  void afterClean(CycleResult r) {
    for (int i = 0;; ++i) {
      if (!r.allApplied) return fail("a change failed without concurrent edits");
      if (!r.ignoreChanged) break;
      if (i == 5) return fail("ignore files still change after six clean cycles");
      r = cycle(false);
    }
    checkAgreement();
    SyncBaseline baseline = w_.baseline;
    SyncPlan again = planSync(scanOf(w_.target), scanOf(w_.main), baseline);
    if (!again.changes.empty() || again.dirty) {
      fail("the plan after a clean cycle is not empty (dirty " + std::to_string(again.dirty) + "):\n" +
           describe(again.changes));
    }
  }

  void checkAgreement() {
    auto targetExcludes = manifestExcludes(scanOf(w_.target));
    auto mainExcludes = manifestExcludes(scanOf(w_.main));
    std::set<std::string> names;
    for (const auto& [name, content] : w_.target) names.insert(name);
    for (const auto& [name, content] : w_.main) names.insert(name);
    for (const std::string& name : names) {
      bool differ = digestAt(w_.target, name) != digestAt(w_.main, name);
      if (targetExcludes(name) || mainExcludes(name)) {
        tally_.excluded += differ;
        if (w_.baseline.contains(name)) fail("the baseline keeps the excluded " + name);
        continue;
      }
      if (differ) fail("the sides differ on " + name);
      // The baseline holds exactly the version both sides agree on.
      auto b = w_.baseline.find(name);
      if (digestAt(w_.target, name) != (b == w_.baseline.end() ? "" : b->second)) {
        fail("the baseline of " + name + " is not the version both sides hold");
      }
    }
    for (const auto& [name, digest] : w_.baseline) {
      if (!names.contains(name)) fail("the baseline keeps " + name + ", which neither side holds");
    }
  }

  void edits() {
    for (Folder* f : {&w_.target, &w_.main}) {
      for (size_t n = pick(rng_, 4); n > 0; --n) applyEdit(*f, randomEdit(*f, rng_));
    }
    trace_ << "edits:\n" << describe(w_);
  }

  bool chanceOf(int percent) { return chance(rng_, percent); }
  World& world() { return w_; }
  bool failed() const { return failed_; }

 private:
  void fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    ADD_FAILURE() << "seed " << seed_ << ": " << what << "\n" << trace_.str() << "now:\n" << describe(w_);
  }

  uint64_t seed_;
  Rng rng_;
  Tally& tally_;
  World w_;
  std::ostringstream trace_;
  bool failed_ = false;
};

// PLAN_MODEL_SEED=n runs that seed alone, for a failure's trace.
TEST(PlanModelTest, RandomCyclesLoseNothingAndConverge) {
  uint64_t first = 1;
  int rounds = 3000;
  if (const char* s = std::getenv("PLAN_MODEL_SEED")) {
    first = std::strtoull(s, nullptr, 10);
    rounds = 1;
  }
  Tally tally;
  int failedRounds = 0;
  for (int i = 0; i < rounds && failedRounds < 3; ++i) {
    Model m(first + static_cast<uint64_t>(i), tally);
    for (int step = 0; step < 8 && !m.failed(); ++step) {
      m.edits();
      bool concurrent = m.chanceOf(30);
      CycleResult r = m.cycle(concurrent);
      if (!concurrent) {
        m.afterClean(r);
      } else if (m.chanceOf(50)) {
        m.afterClean(m.cycle(false));
      }
    }
    failedRounds += m.failed();
  }
  // The model must reach every kind of change, and concurrent edits must
  // make some of them fail; otherwise the checks above prove little.
  if (rounds > 1) {
    for (int kind = 0; kind < Tally::kKinds; ++kind) EXPECT_GT(tally.applied[kind], rounds / 10) << "kind " << kind;
    EXPECT_GT(tally.failed, rounds / 10);
    EXPECT_GT(tally.excluded, rounds / 10);
  }
}

// The smallest world that shows why ignore files are applied last: the main
// computer's top rule ignores what its rule in d re-includes. Fetched first,
// the top rule alone would refuse d/-a.log on the target.
TEST(PlanModelTest, NewIgnoreFilesDoNotRefuseTheirOwnCycle) {
  Tally tally;
  Model m(0, tally);
  m.world().main = {{".gitignore", "*.log\n"}, {"d/.gitignore", "!*.log\n"}, {"d/-a.log", "v1"}};
  m.afterClean(m.cycle(false));
  EXPECT_FALSE(m.failed());
  EXPECT_EQ(m.world().target, m.world().main);
}

}  // namespace
}  // namespace mossdrop
