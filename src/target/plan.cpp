#include "target/plan.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "core/unicode.h"
#include "synctree/ignore.h"

namespace mossdrop {

namespace {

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
    if (skip->empty()) return rules->excludes(name);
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
  auto localExcludes = manifestExcludes(local);
  auto remoteExcludes = manifestExcludes(remote);

  // The three lists are sorted by name: walking them side by side visits
  // every name once, in order, without looking any of them up.
  static const std::string none;
  auto li = local.Files.begin(), ri = remote.Files.begin();
  auto bi = baseline.begin();
  const auto le = local.Files.end(), re = remote.Files.end();
  const auto be = baseline.end();

  SyncPlan plan;
  for (;;) {
    const std::string* next = nullptr;
    if (li != le) next = &li->first;
    if (ri != re && (next == nullptr || ri->first < *next)) next = &ri->first;
    if (bi != be && (next == nullptr || bi->first < *next)) next = &bi->first;
    if (next == nullptr) break;
    const std::string& name = *next;
    const bool inLocal = li != le && li->first == name;
    const bool inRemote = ri != re && ri->first == name;
    const auto inBaseline = bi != be && bi->first == name ? bi : be;
    const std::string& l = inLocal ? li->second : none;
    const std::string& r = inRemote ? ri->second : none;
    const std::string& b = inBaseline != be ? inBaseline->second : none;
    // Past this name before the baseline entry may go (name may be its key).
    if (inLocal) ++li;
    if (inRemote) ++ri;
    if (inBaseline != be) ++bi;

    // The parent walk of the predicates needs a clean relative path, so
    // safeSyncPath goes first. A rule or skip entry of either side keeps the
    // path out of sync on both.
    if (!safeSyncPath(name) || localExcludes(name) || remoteExcludes(name)) {
      if (inBaseline != be) {
        baseline.erase(inBaseline);
        plan.dirty = true;
      }
      continue;
    }
    if (l == r) {
      if (b != l) {
        if (l.empty()) {
          baseline.erase(inBaseline);  // gone from both sides
        } else if (inBaseline != be) {
          inBaseline->second = l;
        } else {
          baseline.emplace_hint(bi, name, l);
        }
        plan.dirty = true;
      }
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
