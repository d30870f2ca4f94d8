/*
 * Serves the file browser's two write routes. An upload first resolves the destination folder and
 * the multipart boundary. It then streams the file part through MultipartStream, which feeds a
 * MultipartParser from the body reader, and through ProgressReader into a temporary file in that
 * folder, batching writes onto the blocking pool. Finally it renames the file into place on the
 * commit thread under fileCommit, after resolving the path again. Folder creation reads its fields
 * with readForm, where body fields come before query fields, and redirects to the parent's
 * listing. Both routes check refuseCrossOrigin first and answer failures with plain-text errors.
 */
#include "browser/upload.h"

#include <mutex>

#include "http/origin.h"
#include "core/format.h"
#include "core/log.h"
#include "http/request_logger.h"
#include "http/runtime.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "synctree/file_commit.h"

namespace mossdrop {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// The interval is checked only when a read returns, so a stalled body logs nothing until its next
// chunk arrives.
constexpr auto kProgressEvery = 2s;
// Form upload data is written to disk in pieces of this size.
constexpr size_t kWriteBatch = 1024 * 1024;
// URL-encoded form bodies larger than this are refused.
constexpr size_t kFormLimit = 10 * 1024 * 1024;

// Removes the partial file when the upload ends, whichever way it ends; after
// a successful rename the name is gone and the removal finds nothing.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // The result is discarded, so a failed removal never changes the outcome of the upload. This
  // includes the removal after a successful rename.
  ~PartialFile() { (void)platform::removeFile(path_); }

 private:
  std::string path_;
};

// For log text only; "<nil>" marks the side that did not fail.
std::string errorText(const Status& st) { return st ? "<nil>" : st.error().message(); }

// The fields of the query string and, for URL-encoded bodies, of the body;
// body fields come first so that they win over query fields of the same name.
asio::awaitable<Result<http::QueryPairs>> readForm(http::Request& r) {
  // A malformed query string fails the whole form before any body is read.
  auto query = http::parseQuery(r.rawQuery);
  if (!query) co_return fail(query.error());
  http::QueryPairs pairs;
  std::string_view contentType = r.headers.get("Content-Type");
  // Without a Content-Type, or with any media type other than URL-encoded, the body is left unread
  // and only query fields count.
  if (!contentType.empty()) {
    auto media = parseMediaType(contentType);
    if (!media) co_return fail(media.error());
    if (media->type == "application/x-www-form-urlencoded") {
      std::string body;
      char buf[16 * 1024];
      for (;;) {
        auto n = co_await r.body->read(buf);
        if (!n) co_return fail(n.error());
        if (*n == 0) break;
        body.append(buf, *n);
        // The limit is checked after appending, so the buffer can exceed kFormLimit by up to one
        // 16 KiB read before the refusal.
        if (body.size() > kFormLimit) co_return fail("form body too large");
      }
      auto parsed = http::parseQuery(body);
      if (!parsed) co_return fail(parsed.error());
      pairs = std::move(*parsed);
    }
  }
  // Query pairs go after body pairs, and formValue returns the first match. So with path=a in the
  // body and path=b in the query, "a" wins.
  pairs.insert(pairs.end(), query->begin(), query->end());
  co_return pairs;
}

// A missing field and an empty one both read as "".
std::string formValue(const http::QueryPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace

// Drives the parser. Whenever it asks for input, this reads straight into the parser's buffer and
// commits the count, or signals end of input on a zero-byte read, then asks again. A failed event
// becomes the parser's error, and every other event goes to the caller.
asio::awaitable<Result<MultipartParser::Event>> MultipartStream::pull() {
  for (;;) {
    auto ev = parser_.next();
    if (ev.k == MultipartParser::Event::Kind::needInput) {
      auto n = co_await body_.read(parser_.space());
      if (!n) co_return fail(n.error());
      if (*n == 0) {
        parser_.endOfInput();
      } else {
        parser_.commit(*n);
      }
      continue;
    }
    if (ev.k == MultipartParser::Event::Kind::failed) co_return fail(parser_.error());
    co_return ev;
  }
}

// Data and other events left over from the part being read are consumed and dropped until the next
// part begins. Setting inPart_ lets read() deliver that part's data.
asio::awaitable<Result<PartHeaders>> MultipartStream::nextPart() {
  for (;;) {
    auto ev = co_await pull();
    if (!ev) co_return fail(ev.error());
    switch (ev->k) {
      case MultipartParser::Event::Kind::partBegin:
        inPart_ = true;
        co_return parser_.headers();
      case MultipartParser::Event::Kind::done:
        inPart_ = false;
        co_return fail(errEndOfForm);
      default:
        break;  // the rest of the previous part
    }
  }
}

asio::awaitable<Result<std::string_view>> MultipartStream::read() {
  // Before any part, or after the current part has ended, this returns empty without touching the
  // parser.
  if (!inPart_) co_return std::string_view();
  auto ev = co_await pull();
  if (!ev) co_return fail(ev.error());
  if (ev->k == MultipartParser::Event::Kind::data) co_return ev->data;
  // The first non-data event marks the end of the part.
  inPart_ = false;
  co_return std::string_view();
}

asio::awaitable<Result<std::string_view>> ProgressReader::read() {
  auto chunk = co_await reader.read();
  // Errors pass through uncounted. The progress check runs on every call, error or not.
  if (chunk) total += static_cast<int64_t>(chunk->size());
  auto now = std::chrono::steady_clock::now();
  if (now - lastLog >= kProgressEvery) {
    logInfo("UPLOAD", "/{}: {} received, average {}/s", name, formatSize(total), formatRate(total, now - started));
    lastLog = now;
  }
  co_return chunk;
}

namespace {

asio::awaitable<void> receiveUpload(http::Runtime& rt, const std::string& root, http::Request& r,
                                    http::ResponseWriter& w) {
  // The origin, the destination folder and the boundary are all checked before any body byte is
  // read, so a bad request is answered without consuming the upload.
  if (co_await http::refuseCrossOrigin(r, w, "UPLOAD")) co_return;
  const std::string client = http::clientIP(r);
  auto folder = resolvePath(root, r.query("path"));
  if (!folder) {
    logWarn("UPLOAD", "rejected destination from {}: {}", client, folder.error());
    co_await http::plainError(w, 400, "invalid destination");
    co_return;
  }
  auto folderInfo = platform::stat(folder->full);
  if (!folderInfo || !folderInfo->isDir()) {
    co_await http::plainError(w, 400, "destination folder not found");
    co_return;
  }
  auto boundary = multipartBoundary(r.headers.get("Content-Type"));
  if (!boundary) {
    logWarn("UPLOAD", "invalid request from {}: {}", client, boundary.error());
    co_await http::plainError(w, 400, "invalid upload");
    co_return;
  }

  MultipartStream form(*r.body, std::move(*boundary));
  std::string sentName;
  // Parts before the file part are skipped, such as other fields or a file part with an empty
  // filename. Reaching the end of the form without a file part is answered 400.
  for (;;) {
    auto part = co_await form.nextPart();
    if (!part) {
      logWarn("UPLOAD", "no file received from {}: {}", client, part.error());
      co_await http::plainError(w, 400, "select a file to upload");
      co_return;
    }
    sentName = part->fileName();
    if (part->formName() == "file" && !sentName.empty()) break;
  }
  // Only the last path element of the client's filename is kept, and it must pass validName before
  // it is joined to the folder.
  std::string name = fileNameElement(sentName);
  if (!validName(name)) {
    logWarn("UPLOAD", "rejected filename {} from {}", quote(name), client);
    co_await http::plainError(w, 400, "invalid file name");
    co_return;
  }

  const std::string item = joinRel(folder->rel, name);
  logInfo("UPLOAD", "receiving /{} from {}", item, client);
  const auto started = std::chrono::steady_clock::now();
  // The temporary file is created in the destination folder itself, so the final rename stays
  // within that folder.
  auto temp = platform::createTempFile(folder->full);
  if (!temp) {
    logError("UPLOAD", "cannot create /{}: {}", item, temp.error());
    co_await http::plainError(w, 500, "cannot save file");
    co_return;
  }
  // From here on, every exit removes the temporary name. After a successful rename the removal
  // finds nothing.
  PartialFile cleanup(temp->path);

  // Pieces are gathered into one buffer and written on the blocking pool, so
  // a slow disk never stalls the I/O thread; memory stays flat for any size.
  ProgressReader reader{form, item, 0, started, started};
  // copied stays a success unless a read or write fails. closed takes the mode and close result,
  // and is then replaced by the rename result.
  Status copied, closed;
  std::string pending;
  pending.reserve(kWriteBatch);
  // The blocking task writes pending by reference, so pending must not change until the awaited
  // write returns; it is cleared only afterwards.
  auto flush = [&]() -> asio::awaitable<Status> {
    Status written = co_await http::runBlocking(rt, [&] { return temp->file.writeAll(pending); });
    pending.clear();
    co_return written;
  };
  for (;;) {
    auto chunk = co_await reader.read();
    if (!chunk) {
      copied = fail(chunk.error());
      break;
    }
    // An empty chunk ends the part, and whatever is still pending (less than kWriteBatch) is
    // written once. A read error breaks without flushing; the rename is then skipped and the
    // partial file removed.
    if (chunk->empty()) {
      if (!pending.empty()) copied = co_await flush();
      break;
    }
    pending.append(*chunk);
    // A write goes out once at least 1 MiB is pending. The last chunk can push past that, so one
    // write may be somewhat larger.
    if (pending.size() >= kWriteBatch) {
      if (copied = co_await flush(); !copied) break;
    }
  }
  // Written private, installed with the mode any new file of the user gets.
  Status moded = temp->file.setMode(platform::newFileMode());
  closed = joinStatus(moded, temp->file.close());
  if (copied && closed) {
    // The folder may have changed while the body arrived: check the path
    // again right before the rename, under the lock that sync's installs
    // take too, on the commit thread where every holder of that lock runs.
    closed = co_await http::runCommit(rt, [&]() -> Status {
      std::lock_guard lock(fileCommit());
      // item is resolved from root again, so a change to the folder while the body arrived is seen
      // here instead of relying on the earlier check.
      auto target = resolvePath(root, item);
      if (!target) return fail(target.error());
      return platform::renameReplace(temp->path, target->full);
    });
  }
  // Any failure, including the rename, is answered 500, and the partial file is removed when
  // cleanup goes out of scope.
  if (!copied || !closed) {
    logError("UPLOAD", "failed /{} after {}: copy={} close={}", item, formatSize(reader.total), errorText(copied),
             errorText(closed));
    co_await http::plainError(w, 500, "cannot save file");
    co_return;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  logSuccess("UPLOAD", "saved /{} ({}) in {}, average {}/s", item, formatSize(reader.total), formatDuration(elapsed),
             formatRate(reader.total, elapsed));
  w.writeHeader(204);
}

}  // namespace

http::Handler uploadHandler(http::Runtime& rt, std::string root) {
  // rt is captured by reference, so the runtime must outlive the handler; root is moved into the
  // closure.
  return [&rt, root = std::move(root)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    co_await receiveUpload(rt, root, r, w);
  };
}

http::Handler mkdirHandler(std::string root) {
  return [root = std::move(root)](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (co_await http::refuseCrossOrigin(r, w, "MKDIR")) co_return;
    auto form = co_await readForm(r);
    if (!form) {
      co_await http::plainError(w, 400, "invalid form");
      co_return;
    }
    const std::string name = formValue(*form, "name");
    auto parent = resolvePath(root, formValue(*form, "path"));
    if (!parent || !validName(name)) {
      logWarn("MKDIR", "rejected folder name {} from {}", quote(name), http::clientIP(r));
      co_await http::plainError(w, 400, "invalid folder name");
      co_return;
    }
    const std::string item = joinRel(parent->rel, name);
    // The folder is created with mode 0755 directly under the resolved parent, and any makeDir
    // failure is answered 400.
    if (auto made = platform::makeDir(platform::joinPath(parent->full, name), 0755); !made) {
      logError("MKDIR", "cannot create /{}: {}", item, made.error());
      co_await http::plainError(w, 400, "cannot create folder");
      co_return;
    }
    logSuccess("MKDIR", "created /{} for {}", item, http::clientIP(r));
    // The redirect goes to the parent's listing, with its relative path query-escaped; a 303 makes
    // the browser follow it with GET.
    w.header().set("Location", "/?path=" + queryEscape(parent->rel));
    w.writeHeader(303);
  };
}

}  // namespace mossdrop
