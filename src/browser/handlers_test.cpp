// The file routes driven without sockets: conditional and range answers,
// upload and folder-creation outcomes, the cross-origin guard.
#include <gtest/gtest.h>

#include "browser/download.h"
#include "browser/listing.h"
#include "browser/serve_file.h"
#include "browser/upload.h"
#include "core/log.h"
#include "http/origin.h"
#include "http/testing.h"
#include "synctree/file_commit.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace mossdrop {
namespace {

using http::testing::makeRequest;
using http::testing::run;
using http::testing::StringBody;
using mossdrop::testing::modeOf;
using mossdrop::testing::newFileModeHere;
using mossdrop::testing::readFile;
using mossdrop::testing::setModTime;
using mossdrop::testing::TempDir;
using mossdrop::testing::tempFilesIn;
using mossdrop::testing::writeFile;

// SetUp stamps notes.txt with this time, so Last-Modified equals kFileDate and the cases one
// second either side test the comparison.
constexpr int64_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kFileDate = "Sun, 06 Nov 1994 08:49:37 GMT";

using mossdrop::testing::LogCapture;

// Serves a ten-byte notes.txt through downloadHandler, over a fresh temporary folder for each
// test.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "notes.txt", "0123456789");
    setModTime(dir_ / "notes.txt", kFileTime);
  }

  // Runs one request through downloadHandler and returns the recorded answer; the handler's log
  // lines are captured and dropped while it runs.
  http::testing::RecordingWriter get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string method = "GET") {
    http::Request r = makeRequest(std::move(method), std::move(target));
    for (auto& [k, v] : headers) r.headers.add(k, v);
    LogCapture quiet;
    return run(downloadHandler(dir_.path()), r);
  }

  TempDir dir_;
};

// Each case sends one set of request headers for notes.txt and expects a status and body. After
// the loop, the Content-Range of a suffix range and of an unsatisfiable one are checked on their
// own.
TEST_F(DownloadTest, ConditionalRequests) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 200, "0123456789"},
      {{{"If-Modified-Since", kFileDate}}, 304, ""},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200, "0123456789"},
      {{{"If-Modified-Since", "not a date"}}, 200, "0123456789"},
      {{{"If-None-Match", "*"}}, 304, ""},
      // An entity tag never matches (none is generated), and its presence
      // makes the date comparison moot.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kFileDate}}, 200, "0123456789"},
      {{{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 412, ""},
      {{{"If-Unmodified-Since", kFileDate}}, 200, "0123456789"},
      {{{"If-Match", "\"abc\""}}, 412, ""},
      {{{"If-Match", "*"}}, 200, "0123456789"},
      {{{"Range", "bytes=2-4"}, {"If-Range", kFileDate}}, 206, "234"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}}, 200, "0123456789"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}}, 200, "0123456789"},
      {{{"Range", "bytes=-3"}}, 206, "789"},
      {{{"Range", "bytes=10-"}}, 416, "requested range not satisfiable\n"},
      {{{"Range", "bytes=0-6,3-9"}}, 200, "0123456789"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The label lists every header of the case, so a failure names the combination that went
    // wrong.
    for (const auto& [k, v] : c.headers) label += k + ": " + v + "; ";
    auto w = get("/download?path=notes.txt", c.headers);
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.body, c.body) << label;
    EXPECT_EQ(w.headers.get("Content-Security-Policy"), "sandbox") << label;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << label;
    // Last-Modified is expected on every answer that describes the file, 304 included, while a 304
    // carries no Content-Type.
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(w.headers.get("Last-Modified"), kFileDate) << label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(w.headers.has("Content-Type")) << label;
    }
    // A full 200 always advertises byte ranges and reports the whole ten-byte length.
    if (c.status == 200) {
      EXPECT_EQ(w.headers.get("Content-Length"), "10") << label;
      EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes") << label;
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << label;
    }
  }
  EXPECT_EQ(get("/download?path=notes.txt", {{"Range", "bytes=-3"}}).headers.get("Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(get("/download?path=notes.txt", {{"Range", "bytes=10-"}}).headers.get("Content-Range"), "bytes */10");
}

// Two ranges give a multipart/byteranges body. The boundary is read back from Content-Type to
// build the expected body, since the test cannot know it beforehand.
TEST_F(DownloadTest, SeveralRangesAsMultipartBody) {
  auto w = get("/download?path=notes.txt", {{"Range", "bytes=0-1,8-"}});
  ASSERT_EQ(w.status, 206);
  std::string type(w.headers.get("Content-Type"));
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string b = type.substr(type.find('=') + 1);
  // Each part is a boundary line, Content-Range and Content-Type headers, a blank line and the
  // bytes; 8- on ten bytes resolves to 8-9. The body closes with the boundary followed by two
  // dashes.
  EXPECT_EQ(w.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                        "\r\n--" + b + "--\r\n");
  EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));

  // HEAD gets the same 206 and the same Content-Length as the GET, but an empty body.
  auto head = get("/download?path=notes.txt", {{"Range", "bytes=0-1,8-"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(w.body.size()));
}

// Sixteen disjoint ranges are served as a multipart 206. Seventeen fall back to the whole file, as
// do overlapping ranges, a repeated byte and a flood of 300,001 ranges; adjacent ranges are still
// accepted.
TEST_F(DownloadTest, ManyOrOverlappingRangesGetTheWholeFile) {
  std::string sixteen = "bytes=0-0", seventeen;
  // This adds ranges 2-2, 4-4 and so on up to 30-30, giving sixteen single bytes, all inside the
  // 40-byte file written next.
  for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  writeFile(dir_ / "big.txt", std::string(40, 'b'));
  seventeen = sixteen + ",34-34";
  std::string flood = "bytes=0-0";
  // Adds 300,000 more copies of 0-0, each overlapping the first.
  for (int i = 0; i < 300'000; ++i) flood += ",0-0";
  struct Case {
    std::string range;
    int status;
  } cases[] = {
      {sixteen, 206},
      {seventeen, 200},
      {flood, 200},
      {"bytes=0-9,5-14", 200},   // overlapping
      {"bytes=3-3,3-3", 200},    // the same byte twice
      {"bytes=10-19,0-9", 206},  // adjacent is fine
  };
  for (const auto& c : cases) {
    auto w = get("/download?path=big.txt", {{"Range", c.range}});
    // Labels are cut to 60 characters because the flood range runs past a megabyte.
    EXPECT_EQ(w.status, c.status) << c.range.substr(0, 60);
    if (c.status == 200) {
      EXPECT_EQ(w.body, std::string(40, 'b')) << c.range.substr(0, 60);
      EXPECT_EQ(w.headers.get("Content-Length"), "40");
      EXPECT_FALSE(w.headers.has("Content-Range"));
    }
  }
}

// Invalid paths get 400, while folders and missing files get 404, all in plain text. The whole
// test is skipped where symbolic links cannot be made, since one case needs link.txt.
TEST_F(DownloadTest, RefusedAndMissingPaths) {
  std::filesystem::create_directories(dir_ / "folder");
  if (!testing::makeSymlink(dir_ / "notes.txt", dir_ / "link.txt")) GTEST_SKIP() << testing::kNoSymlinks;
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/download", 400, "invalid path\n"},
      {"/download?path=", 400, "invalid path\n"},
      {"/download?path=..%2Fx", 400, "invalid path\n"},
      {"/download?path=link.txt", 400, "invalid path\n"},
      {"/download?path=.mossdrop-part-1", 400, "invalid path\n"},
      {"/download?path=folder", 404, "404 page not found\n"},
      {"/download?path=missing.txt", 404, "404 page not found\n"},
  };
  // A symbolic link and a name of the .mossdrop-part- form are refused while the path is resolved,
  // so they get 400 like a parent escape rather than a not-found answer.
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
}

// Small files are read whole before the answer and large ones sent from the
// disk; either way a file without a known extension is typed by its first
// bytes, for GET and HEAD alike.
TEST_F(DownloadTest, TypeFromTheFirstBytes) {
  // Neither name has an extension, so the type comes from sniffing; the 100 KiB tail makes
  // big-page the large-file case.
  std::string page = "<!DOCTYPE html><p>" + std::string(100, 'x');
  std::string bigPage = page + std::string(100 * 1024, 'x');
  writeFile(dir_ / "page", page);
  writeFile(dir_ / "big-page", bigPage);
  // A NUL among the first bytes makes blob binary.
  writeFile(dir_ / "blob", std::string("\x01\x02\x03\x00", 4));
  struct Case {
    std::string name, method, type, body;
  } cases[] = {
      {"page", "GET", "text/html; charset=utf-8", page},
      {"page", "HEAD", "text/html; charset=utf-8", ""},
      {"big-page", "GET", "text/html; charset=utf-8", bigPage},
      {"big-page", "HEAD", "text/html; charset=utf-8", ""},
      {"blob", "GET", "application/octet-stream", std::string("\x01\x02\x03\x00", 4)},
  };
  for (const auto& c : cases) {
    auto w = get("/download?path=" + c.name, {}, c.method);
    EXPECT_EQ(w.status, 200) << c.name << " " << c.method;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.name << " " << c.method;
    EXPECT_EQ(w.body, c.body) << c.name << " " << c.method;
  }
}

// A file that shrank after it was examined is not sent as if it were whole.
TEST_F(DownloadTest, FileShorterThanExaminedIsAServerError) {
  // Opens notes.txt directly and calls serveOpenFile with a stale examined size, bypassing
  // downloadHandler so the mismatch can be staged.
  auto file = platform::openRead(dir_ / "notes.txt");
  ASSERT_TRUE(file);
  auto info = file->info();
  ASSERT_TRUE(info);
  info->size = 20;  // as examined before the file was cut to ten bytes
  http::Request r = makeRequest("GET", "/download?path=notes.txt");
  auto w = run(
      [&](http::Request& req, http::ResponseWriter& out) -> boost::asio::awaitable<void> {
        co_await serveOpenFile(req, out, std::move(*file), *info, dir_ / "notes.txt");
      },
      r);
  // Only ten of the twenty promised bytes can be read, and the answer is a 500 instead of a short
  // 200.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
}

// The stored file's name does not matter, since the download is always named mossdrop.exe. A
// missing file gets 404 without the attachment header.
TEST_F(DownloadTest, ClientExecutableIsAnAttachment) {
  writeFile(dir_ / "any-name.bin", "MZ\x90");
  http::Request r = makeRequest("GET", "/client.exe");
  auto w = run(clientExeHandler(dir_ / "any-name.bin"), r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "MZ\x90");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=\"mossdrop.exe\"");

  http::Request gone = makeRequest("GET", "/client.exe");
  auto missing = run(clientExeHandler(dir_ / "gone.exe"), gone);
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.headers.has("Content-Disposition"));
}

// Builds a multipart/form-data body. Each pair is a Content-Disposition value and its content,
// each part ends with CRLF, and the closing delimiter follows the last part.
std::string multipartBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Posts bodies to uploadHandler, or to mkdirHandler for /mkdir targets, over one temporary folder
// per test.
class UploadTest : public ::testing::Test {
 protected:
  // piece is how many bytes the body reader yields at a time. dropAtEnd makes the reader fail at
  // its end instead of finishing cleanly, and an empty contentType means a multipart form with
  // boundary BND.
  http::testing::RecordingWriter post(const std::string& target, std::string body, size_t piece = 1 << 20,
                                      bool dropAtEnd = false, std::string contentType = "") {
    StringBody reader(std::move(body), piece);
    if (dropAtEnd) reader.failAtEnd();
    http::Request r = makeRequest("POST", target, &reader);
    // This Host matches the origin the cross-origin tests accept; Origin is sent only when a test
    // sets one.
    r.headers.set("Host", "127.0.0.1:8080");
    r.headers.set("Content-Type", contentType.empty() ? "multipart/form-data; boundary=BND" : contentType);
    if (!origin.empty()) r.headers.set("Origin", origin);
    return run(target.starts_with("/mkdir") ? mkdirHandler(dir_.path()) : uploadHandler(rt_, dir_.path()), r);
  }

  http::testing::TestRuntime rt_;
  TempDir dir_;
  std::string origin;
};

// The body is read in 997-byte pieces, and the content ends with CRLF, two dashes and a prefix of
// the boundary, which must still end up in the stored file as data.
TEST_F(UploadTest, StoresTheFilePartAndReplacesAnExistingFile) {
  writeFile(dir_ / "docs/evil.txt", "old");
  std::string content(200'000, 'x');
  content += "\r\n--BN";  // a near-boundary inside the content
  // The text field before the file is passed over. The backslash path in the filename is cut to
  // its last segment, so the file lands in docs and replaces the old one. The second file part is
  // not stored.
  std::string body = multipartBody("BND", {{"form-data; name=\"note\"", "text field first"},
                                           {"form-data; name=\"file\"; filename=\"..\\..\\evil.txt\"", content},
                                           {"form-data; name=\"file\"; filename=\"second.txt\"", "never read"}});
  LogCapture log;
  auto w = post("/upload?path=docs", body, 997);
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(readFile(dir_ / "docs/evil.txt") == content);
  // Written private, installed with the mode of any new file of the user.
  EXPECT_EQ(modeOf(dir_ / "docs/evil.txt"), newFileModeHere());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "docs/second.txt"));
  EXPECT_TRUE(tempFilesIn(dir_ / "docs").empty());
  EXPECT_TRUE(log.has("receiving /docs/evil.txt from 127.0.0.1:40000")) << log.all();
  // The stored size is 200,000 + 6 = 200,006 bytes, and 200,006 / 1024 = 195.3 KiB.
  EXPECT_TRUE(log.has("saved /docs/evil.txt (195.3 KiB) in ")) << log.all();
  EXPECT_FALSE(log.has("received, average")) << "a short upload logs no progress";
}

// Uploads wait for the install lock on the commit thread: more of them than
// the pool has threads still leave the pool to a listing.
TEST_F(UploadTest, UploadsWaitingForTheInstallLockLeaveThePoolFree) {
  using namespace std::chrono_literals;
  setLogSink([](std::string_view) {});
  // One more than twice the blocking pool's thread count, so if each waiting upload held a pool
  // thread, the listings below could not run.
  const int uploads = 2 * static_cast<int>(rt_.blockingThreads()) + 1;
  // Holding the commit lock keeps every upload stuck at its install step.
  std::unique_lock held(fileCommit());
  std::vector<std::future<http::testing::RecordingWriter>> saved;
  for (int i = 0; i < uploads; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    auto body = std::make_unique<StringBody>(
        multipartBody("BND", {{"form-data; name=\"file\"; filename=\"" + name + "\"", name}}));
    http::Request r = makeRequest("POST", "/upload?path=");
    r.headers.set("Content-Type", "multipart/form-data; boundary=BND");
    saved.push_back(http::testing::spawn(rt_, uploadHandler(rt_, dir_.path()), std::move(r), std::move(body)));
  }
  // The listing reads its folder on the pool. One after another, so that the
  // later ones come when the uploads have reached the lock.
  for (int i = 0; i < 3; ++i) {
    auto listing = http::testing::spawn(rt_, listHandler(rt_, dir_.path(), false, false), makeRequest("GET", "/"));
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready) << i;
    EXPECT_EQ(listing.get().status, 200);
  }
  // Every upload is still waiting on the lock after all three listings succeeded.
  for (auto& s : saved) EXPECT_EQ(s.wait_for(0s), std::future_status::timeout);

  // Releasing the lock lets each upload install its file, whose content is its own name.
  held.unlock();
  for (int i = 0; i < uploads; ++i) {
    ASSERT_EQ(saved[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(saved[i].get().status, 204);
    EXPECT_EQ(readFile(dir_ / "f" + std::to_string(i) + ".txt"), "f" + std::to_string(i) + ".txt");
  }
  setLogSink({});
}

// The body ends without a closing delimiter and the reader fails at its end. The answer is 500,
// the existing keep.txt stays unchanged, and no temporary file remains.
TEST_F(UploadTest, DroppedConnectionLeavesNothingBehind) {
  writeFile(dir_ / "keep.txt", "original");
  std::string body = "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.txt\"\r\n\r\n" +
                     std::string(100'000, 'y');
  LogCapture log;
  auto w = post("/upload?path=", body, 4096, true);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "cannot save file\n");
  EXPECT_EQ(readFile(dir_ / "keep.txt"), "original");
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
  EXPECT_TRUE(log.has("failed /keep.txt after ")) << log.all();
  EXPECT_TRUE(log.has("copy=read body: unexpected EOF close=<nil>")) << log.all();
}

// Each refusal is a 400 with a plain-text reason and nosniff, and some also log a line naming the
// client. After all cases, no temporary upload file is left in the shared folder.
TEST_F(UploadTest, Refusals) {
  writeFile(dir_ / "afile", "x");
  const std::string file = multipartBody("BND", {{"form-data; name=\"file\"; filename=\"ok.txt\"", "data"}});
  struct Case {
    std::string name, target, body, contentType;
    int status;
    std::string answer, logLine;
  } cases[] = {
      {"path with ..", "/upload?path=a/../b", file, "", 400, "invalid destination",
       "rejected destination from 127.0.0.1:40000: path is not shared"},
      {"missing folder", "/upload?path=nope", file, "", 400, "destination folder not found", ""},
      {"a file as folder", "/upload?path=afile", file, "", 400, "destination folder not found", ""},
      {"not multipart", "/upload", "name=x", "application/x-www-form-urlencoded", 400, "invalid upload",
       "invalid request from 127.0.0.1:40000: request Content-Type isn't multipart/form-data"},
      {"no boundary", "/upload", file, "multipart/form-data", 400, "invalid upload",
       "no multipart boundary param in Content-Type"},
      {"empty file input", "/upload",
       multipartBody("BND", {{"form-data; name=\"file\"; filename=\"\"", ""}, {"form-data; name=\"x\"", "1"}}), "",
       400, "select a file to upload", "no file received from 127.0.0.1:40000: EOF"},
      {"file under another name", "/upload", multipartBody("BND", {{"form-data; name=\"doc\"; filename=\"a\"", "1"}}),
       "", 400, "select a file to upload", "no file received from 127.0.0.1:40000: EOF"},
      {"truncated before a file", "/upload", "--BND\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1", "", 400,
       "select a file to upload", "no file received from 127.0.0.1:40000: unexpected EOF"},
      {"two dots", "/upload", multipartBody("BND", {{"form-data; name=\"file\"; filename=\"..\"", "1"}}), "", 400,
       "invalid file name", "rejected filename \"..\" from 127.0.0.1:40000"},
      {"internal name", "/upload",
       multipartBody("BND", {{"form-data; name=\"file\"; filename=\".Mossdrop-Part-9\"", "1"}}), "", 400,
       "invalid file name", "rejected filename \".Mossdrop-Part-9\""},
      {"drive only", "/upload", multipartBody("BND", {{"form-data; name=\"file\"; filename=\"C:\"", "1"}}), "", 400,
       "invalid file name", "rejected filename \"\""},
  };
  // A file part must be named file and have a non-empty filename, or the answer asks to select a
  // file. A filename that reduces to nothing (as a bare drive C: does) or to .., or that has the
  // internal part prefix in any letter case, is an invalid file name.
  for (const auto& c : cases) {
    LogCapture log;
    auto w = post(c.target, c.body, 1 << 20, false, c.contentType);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.answer + "\n") << c.name;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << c.name;
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.has(c.logLine)) << c.name << ": " << log.all();
    }
  }
  EXPECT_TRUE(tempFilesIn(dir_.path()).empty());
}

// A foreign Origin gets 403 for both upload and folder creation, and nothing is created; the same
// requests with the matching Origin succeed.
TEST_F(UploadTest, CrossOriginPostsAreRefused) {
  const std::string file = multipartBody("BND", {{"form-data; name=\"file\"; filename=\"x.txt\"", "data"}});
  LogCapture log;
  origin = "http://evil.example";
  EXPECT_EQ(post("/upload", file).status, 403);
  EXPECT_EQ(post("/mkdir?name=d", "", 1 << 20, false, "text/plain").body, "cross-origin request refused\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d"));
  origin = "http://127.0.0.1:8080";
  EXPECT_EQ(post("/upload", file).status, 204);
  EXPECT_EQ(post("/mkdir?name=d", "", 1 << 20, false, "text/plain").status, 303);
}

// A missing Origin passes, and the host comparison ignores letter case. A different port, the
// literal null, an empty value, a longer host sharing the prefix, or a missing Host all count as
// cross-origin.
TEST(OriginTest, CrossOriginRequest) {
  struct Case {
    const char* host;
    const char* origin;  // nullptr: no Origin header
    bool cross;
  } cases[] = {
      {"127.0.0.1:8080", nullptr, false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"LocalHost:8080", "http://localhost:8080", false},
      {"127.0.0.1:8080", "http://127.0.0.1:9090", true},
      {"127.0.0.1:8080", "http://evil.example", true},
      {"127.0.0.1:8080", "null", true},
      {"127.0.0.1:8080", "", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", true},
      {"", "http://127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    http::Request r = makeRequest("POST", "/upload");
    // An empty host string means the request has no Host header.
    if (*c.host) r.headers.set("Host", c.host);
    if (c.origin) r.headers.set("Origin", c.origin);
    EXPECT_EQ(http::crossOriginRequest(r), c.cross) << c.host << " / " << (c.origin ? c.origin : "(none)");
  }
}

// Creating a folder answers 303 to the parent's listing, with the path encoded in Location, or 400
// with a reason. An existing or missing target, a slash in the name, a path of .., an empty name,
// malformed or oversized forms, and a bad media type are all refused.
TEST_F(UploadTest, MakeFolder) {
  std::filesystem::create_directories(dir_ / "docs/exists");
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string target, body, contentType;
    int status;
    std::string answer, location;
  } cases[] = {
      // The body's field wins over the query's.
      {"/mkdir?name=fromquery&path=nope", "path=docs&name=new+one", form, 303, "", "/?path=docs"},
      {"/mkdir?path=docs%2Fexists&name=inner", "", "", 303, "", "/?path=docs%2Fexists"},
      {"/mkdir", "path=&name=top", form + "; charset=utf-8", 303, "", "/?path="},
      {"/mkdir", "path=docs&name=exists", form, 400, "cannot create folder\n", ""},
      {"/mkdir", "path=missing&name=x", form, 400, "cannot create folder\n", ""},
      {"/mkdir", "path=docs&name=a%2Fb", form, 400, "invalid folder name\n", ""},
      {"/mkdir", "path=..&name=x", form, 400, "invalid folder name\n", ""},
      {"/mkdir", "path=docs&name=", form, 400, "invalid folder name\n", ""},
      // A multipart body is not read: no name arrives.
      {"/mkdir", multipartBody("BND", {{"form-data; name=\"name\"", "x"}}), "multipart/form-data; boundary=BND", 400,
       "invalid folder name\n", ""},
      {"/mkdir?name=%zz", "", "", 400, "invalid form\n", ""},
      {"/mkdir", "name=%zz", form, 400, "invalid form\n", ""},
      {"/mkdir", "name=x", "text/plain; =", 400, "invalid form\n", ""},
      {"/mkdir", "name=" + std::string(10 * 1024 * 1024, 'a'), form, 400, "invalid form\n", ""},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    // An empty contentType becomes text/plain, whose body is not parsed, so those cases take their
    // fields from the query.
    auto w = post(c.target, c.body, 1 << 20, false, c.contentType.empty() ? "text/plain" : c.contentType);
    std::string label = c.target + " " + c.body.substr(0, 40);
    EXPECT_EQ(w.status, c.status) << label;
    EXPECT_EQ(w.body, c.answer) << label;
    EXPECT_EQ(w.headers.get("Location"), c.location) << label;
  }
  // Only the three successful cases leave folders, and the query's name lost to the body's, so
  // fromquery was never created.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "docs/new one"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "docs/exists/inner"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "top"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fromquery"));
}

}  // namespace
}  // namespace mossdrop
