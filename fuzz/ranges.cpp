// Range and conditional headers. Input: a first line whose first letter
// picks the method (G: GET, H: HEAD, P: PUT), header lines up to an empty
// line, then the file's content. The file is answered with serveOpenFile;
// its modification time is 784111777 (Sun, 06 Nov 1994 08:49:37 GMT). The
// answer must be one of 200, 206, 304, 412 and 416 and must carry exactly
// the bytes it announces: the whole file, or each range asked for.
// parseRange is also checked on its own for sizes up to the largest, and
// every date that parses must survive formatting and parsing again.

#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "browser/byte_range.h"
#include "browser/serve_file.h"
#include "check.h"
#include "http/http_date.h"
#include "platform/fs.h"

namespace {

namespace asio = boost::asio;
using namespace mossdrop;

// Stamped on the file before every run, so dates in conditional headers are judged against a fixed
// time rather than the moment the file was written.
constexpr int64_t kModified = 784111777;

// Records the answer in memory: the first status set is kept, a body written without one counts as
// 200, and sendFile copies the asked slice of the file into the body so ranges can be compared
// byte for byte.
class Writer final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // Later writeHeader calls cannot overwrite a status already set.
    if (status == 0) status = s;
  }
  asio::awaitable<Status> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return Status{};
  }
  asio::awaitable<Status> sendFile(platform::File& file, int64_t offset, int64_t length) override {
    if (status == 0) status = 200;
    FUZZ_CHECK(offset >= 0 && length >= 0, fmt::format("sendFile({}, {})", offset, length));
    // The slice must be read in full: a short read at offset 3 of length 4 means the answer
    // announced bytes the file does not have.
    std::string buf(static_cast<size_t>(length), '\0');
    auto n = file.readAt(buf, offset);
    FUZZ_CHECK(n.has_value(), "read failed");
    FUZZ_CHECK(*n == buf.size(), fmt::format("short read at {} of {}", offset, length));
    body += buf;
    co_return Status{};
  }
  // Serving a file never upgrades the connection, so this is never expected to succeed.
  Result<http::Upgraded> upgrade() override { return fail("no connection"); }

  http::Headers headers;
  int status = 0;
  std::string body;
};

const std::string& fileFolder() {
  // One folder per process, named by its pid, so parallel fuzz workers do not overwrite each
  // other's file; the path is kept in a static because the atexit lambda cannot capture.
  static const std::string dir = [] {
    auto base = std::filesystem::temp_directory_path() / ("mossdrop-fuzz-ranges-" + std::to_string(getpid()));
    std::filesystem::create_directories(base);
    static const std::string made = base.string();
    std::atexit([] { std::filesystem::remove_all(made); });
    return base.string();
  }();
  return dir;
}

// A partial answer needs 1 to kMaxRanges non-empty, in-file, pairwise disjoint ranges; for size
// 10, ranges {0,4} and {6,4} pass with a total of 8.
void checkParseRange(std::string_view header, int64_t size) {
  RangeRequest req = parseRange(header, size);
  std::string what = fmt::format("{:?} of {}", header, size);
  if (req.result != RangeRequest::Outcome::partial) {
    // An outcome other than partial may carry ranges only when it is whole.
    FUZZ_CHECK(req.ranges.empty() || req.result == RangeRequest::Outcome::whole, what);
    return;
  }
  FUZZ_CHECK(!req.ranges.empty() && req.ranges.size() <= kMaxRanges, what);
  int64_t total = 0;
  for (size_t i = 0; i < req.ranges.size(); ++i) {
    const ByteRange& r = req.ranges[i];
    // The length is compared with size - start rather than start + length, which cannot overflow
    // when size is the int64 maximum.
    FUZZ_CHECK(r.start >= 0 && r.length > 0 && r.start < size && r.length <= size - r.start, what);
    total += r.length;
    for (size_t j = 0; j < i; ++j) {
      const ByteRange& o = req.ranges[j];
      FUZZ_CHECK(r.start >= o.start + o.length || o.start >= r.start + r.length, "overlap in " + what);
    }
  }
  FUZZ_CHECK(total <= size, what);
}

void checkDate(std::string_view text) {
  auto t = http::parseHTTPDate(text);
  // Only times that formatting can express are put through the round trip.
  if (!t || *t < 0 || *t > 253402300799) return;  // years 1970 to 9999
  std::string formatted = http::formatHTTPDate(*t);
  auto again = http::parseHTTPDate(formatted);
  FUZZ_CHECK(again && *again == *t, fmt::format("{:?} -> {} -> {}", text, *t, formatted));
}

// Gives -1 for a missing header; a value that is not a number makes stoll throw, which ends the
// run like a crash.
int64_t header(const http::Headers& h, std::string_view name) {
  std::string_view v = h.get(name);
  int64_t n = -1;
  if (!v.empty()) n = std::stoll(std::string(v));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  std::string_view first = fuzz::takeUntil(rest, "\n");
  http::Request r;
  r.method = first.starts_with('H') ? "HEAD" : first.starts_with('P') ? "PUT" : "GET";
  r.target = r.path = "/f";
  while (!rest.empty()) {
    std::string_view line = fuzz::takeUntil(rest, "\n");
    if (line.empty()) break;
    // A line without a colon becomes a name with an empty value.
    std::string_view name = fuzz::takeUntil(line, ":");
    while (line.starts_with(' ')) line.remove_prefix(1);
    r.headers.add(name, std::string(line));
    // Every header value is also tried as a date, whatever its name.
    checkDate(line);
  }
  const std::string content(rest);
  const auto fileSize = static_cast<int64_t>(content.size());

  for (int64_t s : {int64_t{0}, int64_t{1}, fileSize, std::numeric_limits<int64_t>::max(),
                    static_cast<int64_t>(fuzz::seedOf(content) >> 1)}) {
    checkParseRange(r.headers.get("Range"), s);
  }

  const std::string path = fileFolder() + "/file.bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // utimes takes the access time first, then the modification time.
  timeval times[2] = {{kModified, 0}, {kModified, 0}};
  FUZZ_CHECK(utimes(path.c_str(), times) == 0, "utimes");
  auto file = platform::openRead(path);
  FUZZ_CHECK(file.has_value(), "open");
  auto info = file->info();
  FUZZ_CHECK(info.has_value(), "fstat");

  Writer w;
  asio::io_context io;
  // serveOpenFile is a coroutine; io.run drives it to its end on this thread before the answer is
  // checked.
  asio::co_spawn(io, serveOpenFile(r, w, std::move(*file), *info, path), asio::detached);
  io.run();

  std::string what = fmt::format("status {}, {} body bytes", w.status, w.body.size());
  const bool head = r.method == "HEAD";
  switch (w.status) {
    case 304:
    case 412:
      FUZZ_CHECK(w.body.empty(), what);
      break;
    case 416:
      // A refused range must still name the full size so the client can ask again.
      FUZZ_CHECK(w.headers.get("Content-Range") == fmt::format("bytes */{}", fileSize), what);
      break;
    case 200:
      FUZZ_CHECK(header(w.headers, "Content-Length") == fileSize, what);
      FUZZ_CHECK(w.body == (head ? "" : content), what);
      break;
    case 206: {
      // No range can lie inside an empty file, so a 206 for one is a finding.
      FUZZ_CHECK(fileSize > 0, what);
      const int64_t length = header(w.headers, "Content-Length");
      FUZZ_CHECK(head ? w.body.empty() : length == static_cast<int64_t>(w.body.size()), what);
      if (head) break;
      // The header is parsed again with the real size to learn which ranges the body must hold.
      RangeRequest asked = parseRange(r.headers.get("Range"), fileSize);
      FUZZ_CHECK(asked.result == RangeRequest::Outcome::partial, what);
      if (asked.ranges.size() == 1) {
        const ByteRange& one = asked.ranges.front();
        FUZZ_CHECK(w.body == content.substr(one.start, one.length), what);
        FUZZ_CHECK(w.headers.get("Content-Range") ==
                       fmt::format("bytes {}-{}/{}", one.start, one.start + one.length - 1, fileSize),
                   what);
        break;
      }
      // Each part: its Content-Range line, then after the blank line its
      // bytes, in the order asked.
      size_t at = 0;
      for (const ByteRange& range : asked.ranges) {
        std::string line =
            fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.start, range.start + range.length - 1, fileSize);
        // Searching from the end of the previous part makes parts out of the asked order fail.
        at = w.body.find(line, at);
        FUZZ_CHECK(at != std::string::npos, what + ": no part " + line);
        at = w.body.find("\r\n\r\n", at);
        FUZZ_CHECK(at != std::string::npos, what);
        at += 4;
        // The part's bytes in the body must equal the same range of the content.
        FUZZ_CHECK(w.body.compare(at, range.length, content, range.start, range.length) == 0, what);
        at += range.length;
      }
      break;
    }
    default:
      // Any status outside the five allowed is a finding.
      FUZZ_CHECK(false, what);
  }
  return 0;
}
