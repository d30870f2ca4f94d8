#include "target/plan.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "core/unicode.h"
#include "synctree/ignore.h"

namespace mossdrop {

namespace {

const std::string& digestOf(const std::map<std::string, std::string>& list, const std::string& name) {
  static const std::string none;
  auto it = list.find(name);
  return it == list.end() ? none : it->second;
}

bool isIgnoreFile(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return asciiEqualFold(last, kIgnoreFileName);
}

// Sets or removes the entry of name so that it holds digest; true when the
// map changed.
bool setBaseline(SyncBaseline& baseline, const std::string& name, const std::string& digest) {
  if (digest.empty()) return baseline.erase(name) > 0;
  auto [it, added] = baseline.try_emplace(name, digest);
  if (added) return true;
  if (it->second == digest) return false;
  it->second = digest;
  return true;
}

}  // namespace

std::function<bool(std::string_view)> manifestExcludes(const SyncManifest& m) {
  auto rules = std::make_shared<IgnoreRules>();
  for (const auto& [folder, text] : m.Ignore) rules->set(folder, parseIgnore(text));
  auto skip = std::make_shared<std::set<std::string, std::less<>>>();
  for (const std::string& entry : m.Skip) skip->insert(lowerText(entry));

  return [rules, skip](std::string_view name) {
    // Lower-casing works code point by code point and leaves "/" alone, so
    // every prefix of the lowered path is the lowered parent folder.
    std::string lowered = lowerText(name);
    std::string_view path = lowered;
    for (;;) {
      if (skip->contains(path)) return true;
      size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
    return rules->excludes(name);
  };
}

SyncPlan planSync(const SyncManifest& local, const SyncManifest& remote, SyncBaseline& baseline) {
  std::set<std::string> names;
  for (const auto& [name, digest] : local.Files) names.insert(name);
  for (const auto& [name, digest] : remote.Files) names.insert(name);
  for (const auto& [name, digest] : baseline) names.insert(name);

  auto localExcludes = manifestExcludes(local);
  auto remoteExcludes = manifestExcludes(remote);

  SyncPlan plan;
  for (const std::string& name : names) {
    const std::string& l = digestOf(local.Files, name);
    const std::string& r = digestOf(remote.Files, name);
    std::string b = digestOf(baseline, name);

    // The parent walk of the predicates needs a clean relative path, so
    // safeSyncPath goes first. A rule or skip entry of either side keeps the
    // path out of sync on both.
    if (!safeSyncPath(name) || localExcludes(name) || remoteExcludes(name)) {
      if (!b.empty()) {
        baseline.erase(name);
        plan.dirty = true;
      }
      continue;
    }
    if (l == r) {
      if (b != l && setBaseline(baseline, name, l)) plan.dirty = true;
      continue;
    }

    SyncChange change{name, l, r, false, false};
    if (l == b) {
      // Only the main computer changed: fetch, or remove the target's file.
    } else if (r == b || r.empty()) {
      // Only the target changed, or the main computer has no file.
      change.toMain = true;
    } else if (!l.empty()) {
      // Both changed and both still have the file: the main computer's
      // version wins and the target's is saved first.
      change.conflict = true;
    }
    // Otherwise the target deleted a file the main computer changed: fetch.
    plan.changes.push_back(std::move(change));
  }

  // Ignore files go last so that the other changes are judged, on both
  // sides, by the rules they were planned with.
  std::sort(plan.changes.begin(), plan.changes.end(), [](const SyncChange& a, const SyncChange& b) {
    return std::tuple(isIgnoreFile(a.name), !a.result().empty(), std::string_view(a.name)) <
           std::tuple(isIgnoreFile(b.name), !b.result().empty(), std::string_view(b.name));
  });
  return plan;
}

void recordSync(SyncBaseline& baseline, const std::string& name, const std::string& digest) {
  setBaseline(baseline, name, digest);
}

}  // namespace mossdrop
