#include "transfer/stage.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/random.h"
#include "platform/fs.h"
#include "synctree/sync_errors.h"

namespace mossdrop {

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kReceiptSuffix = ".done";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stage lock of a data file or receipt whose name starts with the key
// digest in hexadecimal.
std::mutex& lockOfName(std::string_view hex) {
  return stageLocks()[static_cast<size_t>(hexValue(hex[0]) * 16 + hexValue(hex[1])) % kStageLockCount];
}

// Whether name is a stage data file or receipt name: 64 hexadecimal digits
// (either case), ".part", optionally ".done".
bool stageFileName(std::string_view name) {
  if (name.ends_with(kReceiptSuffix)) name.remove_suffix(kReceiptSuffix.size());
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  if (name.size() != 64) return false;
  for (char c : name) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

std::string joinKey(std::string_view kind, std::initializer_list<std::string_view> values, int64_t size) {
  std::string key(kind);
  for (std::string_view v : values) {
    key += '\0';
    key += v;
  }
  key += '\0';
  key += std::to_string(size);
  return key;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::array<std::mutex, kStageLockCount>& stageLocks() {
  static std::array<std::mutex, kStageLockCount> locks;
  return locks;
}

Result<TransferStage> newTransferStage(const SyncTree& tree, std::string_view key) {
  return newTransferStage(tree, key, std::chrono::system_clock::now());
}

void sweepTransfersIfDue(const SyncTree& tree, const std::string& stateDir,
                         std::chrono::system_clock::time_point now) {
  // At most one sweep per hour per process; of two racing requests only the
  // one whose swap succeeds pays for it.
  int64_t nowSeconds = unixSeconds(now);
  int64_t last = lastTransferCleanup.load();
  if (nowSeconds - last >= kStageSweepPeriodSeconds &&
      lastTransferCleanup.compare_exchange_strong(last, nowSeconds)) {
    cleanTransferStages(platform::joinPath(stateDir, "transfers"), now - kStageLifetime);
    cleanPartFiles(tree.root, now - kPartFileLifetime);
  }
}

Result<TransferStage> newTransferStage(const SyncTree& tree, std::string_view key,
                                       std::chrono::system_clock::time_point now) {
  auto state = tree.stateDir();
  if (!state) return fail(state.error());
  std::string dir = platform::joinPath(*state, "transfers");
  if (auto st = platform::makeDir(dir, 0700); !st && !isExist(st.error())) return fail(st.error());
  auto info = platform::lstat(dir);
  if (!info) return fail(info.error());
  if (!info->isDir()) return fail("transfer state is not a directory");

  sweepTransfersIfDue(tree, *state, now);

  std::string digest = sha256Hex(key);
  TransferStage stage;
  stage.lock = &lockOfName(digest);
  stage.file = platform::joinPath(dir, digest + std::string(kPartSuffix));
  return stage;
}

namespace {

// The data files that a streamed append holds, with their length before
// its chunk. An entry is added and removed only under the stage's lock, so
// whoever holds that lock sees a settled answer.
std::mutex heldMutex;
std::unordered_map<std::string, int64_t> heldFiles;

std::optional<int64_t> heldFrom(const std::string& file) {
  std::lock_guard guard(heldMutex);
  auto it = heldFiles.find(file);
  if (it == heldFiles.end()) return std::nullopt;
  return it->second;
}

bool held(const std::string& file) { return heldFrom(file).has_value(); }

// The tests that come before writing a chunk at offset at, under the
// stage lock: whether to write (status ok, proceed true) or the answer.
struct AppendCheck {
  int64_t current = 0;
  Status status;
  bool proceed = false;
};

AppendCheck checkAppend(const TransferStage& stage, int64_t at) {
  if (held(stage.file)) return {0, fail(errStageBusy)};
  auto current = stage.offset();
  if (!current) return {0, fail(current.error())};
  if (at < *current) return {*current, {}};  // staged already
  if (at > *current) return {*current, fail(errSyncChanged)};
  return {*current, {}, true};
}

}  // namespace

Result<int64_t> TransferStage::offset() const {
  // A chunk counts once it is in whole.
  if (auto start = heldFrom(file)) return *start;
  auto info = platform::lstat(file);
  if (!info) {
    if (isNotExist(info.error())) return int64_t{0};
    return fail(info.error());
  }
  if (!info->isRegular()) return fail(errSyncBlocked);
  return info->size;
}

bool TransferStage::streaming() const { return held(file); }

StageAppend TransferStage::append(int64_t at, std::string_view data) const {
  std::lock_guard guard(*lock);
  auto check = checkAppend(*this, at);
  if (!check.proceed) return {check.current, check.status};
  auto out = platform::openAppend(file, 0600);
  if (!out) return {check.current, fail(out.error())};
  Status written = out->writeAll(data);
  if (written) out->writeBehind(check.current, static_cast<int64_t>(data.size()));
  Status closed = out->close();
  if (written && closed) return {check.current + static_cast<int64_t>(data.size()), {}};
  // A failed write may have stored part of the chunk: report what is there.
  auto reached = offset();
  return {reached ? *reached : check.current, joinStatus(written, closed)};
}

TransferStage::Streamed TransferStage::beginAppend(int64_t at) const {
  std::lock_guard guard(*lock);
  auto check = checkAppend(*this, at);
  if (!check.proceed) return {check.current, check.status, std::nullopt};
  auto out = platform::openAppend(file, 0600);
  if (!out) return {check.current, fail(out.error()), std::nullopt};
  {
    std::lock_guard heldGuard(heldMutex);
    heldFiles.emplace(file, check.current);
  }
  return {check.current, {}, StageWriter(*this, std::move(*out), check.current)};
}

StageWriter::StageWriter(TransferStage stage, platform::File file, int64_t start)
    : stage_(std::move(stage)), file_(std::move(file)), start_(start) {}

StageWriter::StageWriter(StageWriter&& other) noexcept
    : stage_(std::move(other.stage_)),
      file_(std::exchange(other.file_, std::nullopt)),
      start_(other.start_),
      written_(std::move(other.written_)) {}

StageWriter::~StageWriter() {
  if (file_) (void)finish(false);
}

Status StageWriter::write(std::string_view data) {
  if (!written_) return written_;
  written_ = file_->writeAll(data);
  return written_;
}

StageAppend StageWriter::finish(bool complete) {
  std::lock_guard guard(*stage_.lock);
  Status kept = complete ? written_ : Status(fail("incomplete chunk"));
  if (!kept) (void)file_->truncate(start_);
  Status closed = file_->close();
  file_.reset();
  // A first chunk that did not go in leaves no data file, as before it.
  if (!kept && start_ == 0) (void)platform::removeFile(stage_.file);
  {
    std::lock_guard heldGuard(heldMutex);
    heldFiles.erase(stage_.file);
  }
  auto reached = stage_.offset();
  int64_t length = reached ? *reached : start_;
  if (!kept) return {length, kept};
  return {length, closed};
}

void cleanTransferStages(const std::string& dir, std::chrono::system_clock::time_point cutoff) {
  auto entries = platform::listDir(dir);
  if (!entries) return;
  const int64_t cutoffNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type != platform::FileType::regular || !stageFileName(entry.name)) continue;
    std::string path = platform::joinPath(dir, entry.name);
    std::lock_guard guard(lockOfName(entry.name));
    if (held(path)) continue;  // being written: not stale
    auto info = platform::lstat(path);
    if (info && info->isRegular() && info->modTimeNs < cutoffNs) (void)platform::removeFile(path);
  }
}

void cleanPartFiles(const std::string& root, std::chrono::system_clock::time_point cutoff) {
  const int64_t cutoffNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    std::string dir = std::move(folders.back());
    folders.pop_back();
    auto entries = platform::listDir(dir);
    if (!entries) continue;
    for (const platform::DirEntry& entry : *entries) {
      std::string path = platform::joinPath(dir, entry.name);
      // Entry types come from the listing, which never follows links: a link
      // to a folder is neither walked nor deleted.
      if (entry.type == platform::FileType::directory) {
        folders.push_back(std::move(path));
      } else if (entry.type == platform::FileType::regular && entry.name.starts_with(platform::kPartPrefix)) {
        auto info = platform::lstat(path);
        if (info && info->isRegular() && info->modTimeNs < cutoffNs) (void)platform::removeFile(path);
      }
    }
  }
}

std::string browserStageKey(std::string_view uploadId, std::string_view rel, int64_t size) {
  return joinKey("browser", {uploadId, rel}, size);
}

std::string syncUploadStageKey(std::string_view path, std::string_view before,
                               std::string_view after, int64_t size) {
  return joinKey("sync-upload", {path, before, after}, size);
}

std::string syncDownloadStageKey(std::string_view path, std::string_view local,
                                 std::string_view remote, int64_t size) {
  return joinKey("sync-download", {path, local, remote}, size);
}

Status commitTransfer(const SyncTree& tree, const TransferStage& stage, std::string_view name,
                      std::string_view before, std::string_view after, int64_t size,
                      std::string_view stagedDigest) {
  auto full = tree.checkedPath(name);
  if (!full) return fail(full.error());
  if (auto info = platform::lstat(stage.file); !info && isNotExist(info.error())) {
    // Committed earlier (or never staged): fine exactly when the destination
    // already holds the expected content.
    return checkDigest(*full, after);
  }
  auto staged = stage.offset();
  if (!staged) return fail(staged.error());
  if (*staged != size) return fail(errSyncChanged);  // incomplete: the client goes on
  Status verified;
  if (stagedDigest.empty()) {
    verified = checkDigest(stage.file, after);
  } else if (stagedDigest != after) {
    verified = fail(errSyncChanged);
  }
  if (!verified) {
    // Wrong data never becomes right by appending: start again from 0.
    if (is(verified.error(), errSyncChanged)) (void)platform::removeFile(stage.file);
    return verified;
  }
  if (auto st = platform::makeDirAll(platform::parentPath(*full), 0755); !st) return st;
  Status installed = tree.installSync(name, before, stage.file);
  if (installed || !platform::isCrossDevice(installed.error())) return installed;

  // The destination lies on another file system (a folder mounted inside the
  // tree): receive copies the data into the destination's folder, checks
  // that the copy hashes to after and installs it under the same guards.
  auto data = openRegular(stage.file);
  if (!data) return fail(data.error());
  Status received = tree.receive(name, before, after, [&](std::span<char> buf) { return data->read(buf); });
  (void)data->close();
  if (received) (void)platform::removeFile(stage.file);  // the data lives at the destination now
  return received;
}

}  // namespace mossdrop
