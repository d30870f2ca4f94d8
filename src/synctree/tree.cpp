#include "synctree/tree.h"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "core/random.h"
#include "platform/paths.h"
#include "synctree/ignore.h"

namespace mossdrop {

namespace {

// Digests stream through a buffer of this size: large enough that the cost of
// each read call vanishes next to hashing, fixed so memory never grows with a
// file's size.
constexpr size_t kDigestBuffer = 1 << 20;

// Valid UTF-8: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) { return lowerText(a) == lowerText(b); }

// A relative path that stays inside its folder under the Windows rules: not
// empty, not rooted, no volume name, no reserved device name, not leading
// out through "..". Either separator.
bool localWindowsPath(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (std::string_view part : splitSlash(slashed)) {
    if (reservedDeviceName(part)) return false;
  }
  std::string clean = platform::cleanPath(slashed);
  std::replace(clean.begin(), clean.end(), '\\', '/');  // native separators on Windows
  return clean != ".." && !clean.starts_with("../");
}

// One scan in progress: the manifest being filled, the rules gathered so far
// and the cache entries that survive it.
class ScanWalk {
 public:
  ScanWalk(const SyncTree& tree, SyncScanCache& cache, ScanObserver* observer, SyncManifest& out)
      : tree_(tree), cache_(cache), observer_(observer), out_(out) {}

  // Lists an included folder (name "." for the root) and walks its contents.
  Status folder(const std::string& full, const std::string& name);

  // The cache entries of the files walked so far (moved out of the old
  // cache).
  std::map<std::string, CachedSyncFile> takeNext() { return std::move(next_); }

 private:
  Status file(const std::string& folderFull, const platform::DirEntryInfo& entry, const std::string& name);
  std::chrono::steady_clock::time_point now() const { return cache_.clock(); }

  const SyncTree& tree_;
  SyncScanCache& cache_;
  ScanObserver* observer_;
  SyncManifest& out_;
  IgnoreRules rules_;
  std::map<std::string, CachedSyncFile> next_;
};

Status ScanWalk::folder(const std::string& full, const std::string& name) {
  auto text = readIgnoreFile(platform::joinPath(full, kIgnoreFileName));
  if (!text) return fail(text.error());
  if (!text->empty()) {
    rules_.set(name, parseIgnore(*text));
    out_.Ignore[name] = std::move(*text);
  }
  auto entries = platform::listDirInfo(full);
  if (!entries) return fail(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const platform::DirEntryInfo& a, const platform::DirEntryInfo& b) { return a.name < b.name; });

  for (const platform::DirEntryInfo& entry : *entries) {
    std::string childName = name == "." ? entry.name : name + "/" + entry.name;
    bool isDir = entry.info.type == platform::FileType::directory;
    bool safe = safeSyncPath(childName);
    if (!safe || equalFold(childName, tree_.executable) || rules_.ignored(childName, isDir)) {
      // Unsafe folders (".git", the state folder) pass without a trace; an
      // ignored folder is named so the other side leaves it alone.
      if (isDir && safe) out_.Skip.push_back(std::move(childName));
      continue;
    }
    if (isDir) {
      if (auto st = folder(platform::joinPath(full, entry.name), childName); !st) return st;
    } else if (entry.info.type != platform::FileType::regular) {
      out_.Skip.push_back(std::move(childName));
    } else if (auto st = file(full, entry, childName); !st) {
      return st;
    }
  }
  return {};
}

Status ScanWalk::file(const std::string& folderFull, const platform::DirEntryInfo& entry, const std::string& name) {
  const platform::FileInfo& listed = entry.info;
  if (listed.size >= kLargeFileSize) out_.Large[name] = listed.size;
  auto cached = cache_.files.find(name);
  if (cached != cache_.files.end() && now() - cached->second.hashed < kDigestReuseLimit &&
      sameSyncVersion(listed, cached->second.info)) {
    // Names arrive mostly in order, so the end is the usual place.
    out_.Files.emplace_hint(out_.Files.end(), name, cached->second.digest);
    next_.insert(next_.end(), cache_.files.extract(cached));
    return {};
  }

  const std::string full = platform::joinPath(folderFull, entry.name);
  auto opened = openRegular(full);
  if (!opened) return fail(opened.error());
  auto digest = contentDigest(*opened);
  if (observer_ != nullptr) observer_->fileHashed(name, listed.size);
  auto after = opened->info();
  auto closed = opened->close();
  if (!digest) return fail(digest.error());
  if (!after) return fail(after.error());
  if (!closed) return closed;
  if (!sameSyncVersion(listed, *after)) return fail(errSyncChanged);

  out_.Files[name] = *digest;
  next_[name] = CachedSyncFile{listed, std::move(*digest), now()};
  return {};
}

}  // namespace

SyncScanCache::SyncScanCache(SteadyClock clock, ScanObserver* observer)
    : clock(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      observer(observer) {}

SyncTree newSyncTree(std::string root, std::string_view executable) {
  SyncTree tree{std::move(root), "", std::make_shared<SyncScanCache>()};
  if (executable.empty()) return tree;
  auto absolute = platform::absolutePath(std::string(executable));
  if (!absolute) return tree;
  auto rel = platform::relativePath(platform::cleanPath(tree.root), *absolute);
  if (!rel || *rel == "." || !localWindowsPath(*rel)) return tree;
  std::string slashed = *rel;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  tree.executable = std::move(slashed);
  return tree;
}

bool safeSyncPath(std::string_view name) {
  if (name.empty() || name == "." || !validUtf8(name)) return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  for (std::string_view part : splitSlash(name)) {
    // An empty component also catches a leading, trailing or doubled "/".
    if (part.empty() || part == "." || part == "..") return false;
    if (reservedDeviceName(part)) return false;
    if (part.back() == ' ' || part.back() == '.') return false;
    if (internalSyncName(part)) return false;
    std::string lower = lowerText(part);
    if (lower == ".git" || lower == "mossdrop.exe") return false;
  }
  return true;
}

bool sameSyncVersion(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.size == b.size && a.modTimeNs == b.modTimeNs && a.changeTimeNs == b.changeTimeNs &&
         platform::sameFile(a, b);
}

Result<platform::File> openRegular(const std::string& full) {
  auto before = platform::lstat(full);
  if (!before) return fail(before.error());
  if (!before->isRegular()) return fail(errSyncBlocked);
  auto file = platform::openRead(full);
  if (!file) return fail(file.error());
  auto opened = file->info();
  if (!opened || !platform::sameFile(*before, *opened)) return fail(errSyncChanged);
  return std::move(*file);
}

Result<std::string> contentDigest(const SyncReader& reader) {
  auto buf = std::make_unique_for_overwrite<char[]>(kDigestBuffer);
  Sha256 hash;
  for (;;) {
    auto n = reader(std::span<char>(buf.get(), kDigestBuffer));
    if (!n) return fail(n.error());
    if (*n == 0) return hash.finishHex();
    hash.update(std::string_view(buf.get(), *n));
  }
}

Result<std::string> contentDigest(platform::File& file) {
  return contentDigest([&file](std::span<char> buf) { return file.read(buf); });
}

Result<std::string> fileDigest(const std::string& full) {
  auto file = openRegular(full);
  if (!file) return fail(file.error());
  auto digest = contentDigest(*file);
  auto closed = file->close();
  if (!digest) return digest;
  if (!closed) return fail(closed.error());
  return digest;
}

Status checkDigest(const std::string& full, std::string_view expected) {
  auto digest = fileDigest(full);
  if (!digest) {
    if (!isNotExist(digest.error())) return fail(digest.error());
    digest = std::string();
  }
  if (*digest != expected) return fail(errSyncChanged);
  return {};
}

namespace {

// One whole scan of tree with cache, under the cache's mu.
Result<SyncManifest> scanOnce(const SyncTree& tree, SyncScanCache& cache) {
  std::lock_guard lock(cache.mu);
  if (cache.observer != nullptr) cache.observer->scanBegun();
  SyncManifest out;
  if (!tree.executable.empty()) out.Skip.push_back(tree.executable);
  ScanWalk walk(tree, cache, cache.observer, out);
  if (auto st = walk.folder(platform::cleanPath(tree.root), "."); !st) {
    // What the walk took from the cache goes back for the next scan.
    cache.files.merge(walk.takeNext());
    return fail(st.error());
  }
  cache.files = walk.takeNext();
  return out;
}

}  // namespace

void SyncTree::scanShared(ScanDone done) const {
  if (!scans) {
    SyncScanCache fresh;
    done(std::make_shared<const Result<SyncManifest>>(scanOnce(*this, fresh)));
    return;
  }
  SyncScanCache& cache = *scans;
  std::unique_lock lock(cache.waitMu);
  cache.waiting.push_back(std::move(done));
  if (cache.scanning) return;  // the running scan's thread serves us next round
  cache.scanning = true;
  // Each round serves exactly the callers that arrived before it began; the
  // ones that arrive during it wait for the next round.
  while (!cache.waiting.empty()) {
    std::vector<ScanDone> round = std::exchange(cache.waiting, {});
    lock.unlock();
    auto result = std::make_shared<const Result<SyncManifest>>(scanOnce(*this, cache));
    for (ScanDone& waiter : round) waiter(result);
    lock.lock();
  }
  cache.scanning = false;
}

Result<SyncManifest> SyncTree::scan() const {
  std::promise<SharedScan> promise;
  auto future = promise.get_future();
  scanShared([&promise](SharedScan result) { promise.set_value(std::move(result)); });
  return *future.get();
}

}  // namespace mossdrop
