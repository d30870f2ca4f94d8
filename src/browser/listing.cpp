/*
 * Builds the folder listing page. listEntries reads one folder from disk into sorted EntryView
 * rows, and PageData gathers those rows with the folder's path and two feature flags.
 * toTemplateData turns PageData into the values the page template renders from. The template is
 * parsed once from the embedded page resource, and a parse failure ends the process. listHandler
 * runs all of this per request: it resolves the "path" query against root, hands the folder read
 * to http::runBlocking, fills PageData and writes the rendered HTML with headers that forbid
 * framing.
 */
#include "browser/listing.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/format.h"
#include "core/log.h"
#include "http/request_logger.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace mossdrop {

namespace asio = boost::asio;

// The page resource built from web/ (template, style and script in one).
extern const unsigned char kPageResource[];
extern const std::size_t kPageResourceSize;

namespace {

// Shown in the Size column for folders; Bytes still holds the size the file system reports for
// them.
constexpr std::string_view kFolderSize = "—";

// Formats a nanosecond timestamp as local "YYYY-MM-DD HH:MM"; the format drops seconds rather than
// rounding them.
std::string localMinute(int64_t ns) {
  int64_t seconds = ns / 1'000'000'000;
  // Division truncates toward zero, so a negative time with a remainder steps down by one to get
  // the floor: -1 ns gives 0, then -1 seconds (the last second before 1970) instead of 0.
  if (ns % 1'000'000'000 < 0) --seconds;
  std::tm local = platform::localTime(seconds);
  char buf[32];
  // strftime returns 0 when the text does not fit in 32 bytes, which would give an empty string;
  // this fixed format needs 16.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf, n);
}

// Parsing at start-up: a template that does not parse is a build fault, and
// the process must not start serving a page it cannot show.
[[maybe_unused]] const bool kPageParsedAtStart = (pageTemplate(), true);

}  // namespace

Result<std::vector<EntryView>> listEntries(const std::string& rel, const std::string& full) {
  auto names = platform::listDir(full);
  if (!names) return fail(names.error());
  std::vector<EntryView> rows;
  rows.reserve(names->size());
  for (const auto& entry : *names) {
    // Internal names are dropped before anything else, so they are neither logged nor inspected.
    if (internalSyncName(entry.name)) continue;
    std::string item = joinRel(rel, entry.name);
    // Links the folder read reports are skipped without an lstat; the check after lstat catches an
    // entry that became a link after the read.
    if (entry.type == platform::FileType::symlink) {
      logWarn("LIST", "skipping symbolic link /{}", item);
      continue;
    }
    // lstat, so a link is seen as a link and not as its target.
    auto info = platform::lstat(platform::joinPath(full, entry.name));
    if (!info) {
      logWarn("LIST", "cannot inspect /{}: {}", item, info.error());
      continue;
    }
    if (info->isSymlink()) {
      // Replaced by a link since the folder was read.
      logWarn("LIST", "skipping symbolic link /{}", item);
      continue;
    }
    EntryView row;
    row.Name = entry.name;
    row.IsDir = info->isDir();
    // The query carries the relative path, which the handler resolves against root again; as the
    // tests show, a space becomes "+" and "/" becomes "%2F".
    row.URL = (row.IsDir ? "/?path=" : "/download?path=") + queryEscape(item);
    row.Size = row.IsDir ? std::string(kFolderSize) : formatSize(info->size);
    row.Modified = localMinute(info->modTimeNs);
    row.ModTime = info->modTimeNs;
    row.Bytes = info->size;
    rows.push_back(std::move(row));
  }
  // Lower-case keys computed once, not in every comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(lowerText(rows[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool da = rows[a.second].IsDir, db = rows[b.second].IsDir;
    // Folders before files: when exactly one of the pair is a folder, a comes first only if it is
    // that folder.
    if (da != db) return da;
    if (a.first != b.first) return a.first < b.first;
    // Names equal after lower-casing fall back to a byte comparison, so the order never depends on
    // the order the folder was read in.
    return rows[a.second].Name < rows[b.second].Name;
  });
  std::vector<EntryView> sorted;
  sorted.reserve(rows.size());
  // Each row is moved out exactly once, since every index appears once in keys.
  for (const auto& key : keys) sorted.push_back(std::move(rows[key.second]));
  return sorted;
}

// The keys set here are the names the page template refers to; EntryCount is passed as int64_t to
// match the other numbers.
TemplateData PageData::toTemplateData() const {
  std::vector<TemplateData> rows;
  rows.reserve(Entries.size());
  for (const EntryView& e : Entries) {
    TemplateData row;
    row.set("Name", e.Name)
        .set("URL", e.URL)
        .set("Size", e.Size)
        .set("Modified", e.Modified)
        .set("IsDir", e.IsDir)
        .set("ModTime", e.ModTime)
        .set("Bytes", e.Bytes);
    rows.push_back(std::move(row));
  }
  TemplateData data;
  data.set("CurrentPath", CurrentPath)
      .set("ParentURL", ParentURL)
      .set("HasParent", HasParent)
      .set("EntryCount", static_cast<int64_t>(Entries.size()))
      .set("Entries", std::move(rows))
      .set("ClientDownload", ClientDownload)
      .set("SyncEnabled", SyncEnabled);
  return data;
}

const HtmlTemplate& pageTemplate() {
  // A function-local static is initialised once, on the first call, even with concurrent callers;
  // kPageParsedAtStart forces that first call during static initialisation.
  static const HtmlTemplate parsed = [] {
    std::string_view source(reinterpret_cast<const char*>(kPageResource), kPageResourceSize);
    auto t = HtmlTemplate::parse(source);
    if (!t) {
      platform::writeStandardError("page template: " + t.error().message() + "\n");
      // Exits instead of returning an error, so no caller ever gets a missing template.
      std::exit(1);
    }
    return std::move(*t);
  }();
  return parsed;
}

Status renderPage(const PageData& data, std::string& out) {
  return pageTemplate().render(data.toTemplateData(), out);
}

http::Handler listHandler(http::Runtime& rt, std::string root, bool clientDownload, bool syncEnabled) {
  return [&rt, root = std::move(root), clientDownload, syncEnabled](
             http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    // A path that does not resolve gets 400 before any disk access; a path that resolves but
    // cannot be read gets 404 below.
    auto resolved = resolvePath(root, r.query("path"));
    if (!resolved) {
      logWarn("LIST", "rejected path from {}: {}", http::clientIP(r), resolved.error());
      co_await http::plainError(w, 400, "invalid path");
      co_return;
    }
    // One stat per entry: a big folder is real disk work.
    auto entries = co_await http::runBlocking(rt, [&] { return listEntries(resolved->rel, resolved->full); });
    if (!entries) {
      logWarn("LIST", "cannot read /{}: {}", resolved->rel, entries.error());
      co_await http::plainError(w, 404, "404 page not found");
      co_return;
    }
    PageData data;
    data.CurrentPath = resolved->rel;
    // The shared folder itself has rel "" and gets no parent link.
    data.HasParent = !resolved->rel.empty();
    if (data.HasParent) data.ParentURL = parentURL(resolved->rel);
    data.Entries = std::move(*entries);
    data.ClientDownload = clientDownload;
    data.SyncEnabled = syncEnabled;

    std::string page;
    auto rendered = renderPage(data, page);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    // The page holds forms and buttons: no other site may show it in a frame
    // and trick a user into pressing them.
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
    w.writeHeader(200);
    co_await w.write(page);
    if (!rendered) {
      logError("LIST", "template error: {}", rendered.error());
      co_return;
    }
    logDebug("LIST", "showed /{} with {} entries to {}", resolved->rel, data.Entries.size(), http::clientIP(r));
  };
}

}  // namespace mossdrop
