/*
 * Tests a streaming multipart parser and its header helpers. The parse helper drives the parser as
 * a pull loop: it answers each needInput event by copying a few body bytes into the parser's free
 * space and committing them, and it collects partBegin and data events into parts until done or
 * failed. Each table case is run with several piece sizes, so the parts, the end state and the
 * error must not depend on how the input is split. Further tests cover media-type parameters, the
 * boundary taken from Content-Type, form names and file-name elements.
 */
#include "browser/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace mossdrop {
namespace {

// One reported part: the Content-Disposition value seen at partBegin and all of its data joined.
// The defaulted == lets EXPECT_EQ compare whole vectors of parts.
struct ParsedPart {
  std::string disposition;
  std::string body;
  bool operator==(const ParsedPart&) const = default;
};

// done is set only by a done event and error only by a failed event, so a run cut short by the
// guard leaves both at their defaults.
struct ParsedForm {
  std::vector<ParsedPart> parts;
  bool done = false;
  std::string error;
};

// Feeds body to a parser in pieces of piece bytes and collects what it
// reports.
ParsedForm parse(const std::string& boundary, std::string_view body, size_t piece,
                 size_t buffer = MultipartParser::kBufferSize) {
  // buffer defaults to kBufferSize; tests pass a small one so that content must pass through the
  // buffer many times.
  MultipartParser p(boundary, buffer);
  ParsedForm out;
  size_t pos = 0;
  // The guard bounds the loop, so a parser that never reports done or failed ends the test with a
  // failure instead of hanging it.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    auto ev = p.next();
    using Kind = MultipartParser::Event::Kind;
    switch (ev.k) {
      case Kind::needInput: {
        // A parser that asks for input while it has no room could never advance, so that case is
        // flagged and the run stops.
        auto room = p.space();
        EXPECT_FALSE(room.empty()) << "asked for input with a full buffer";
        if (room.empty()) return out;
        // n is the smallest of the piece size, the free room and the bytes left; for example,
        // piece 7, room 256 and 3 bytes left give 3. Once the body is used up, n is 0 and end of
        // input is signalled instead of a commit.
        size_t n = std::min({piece, room.size(), body.size() - pos});
        if (n == 0) {
          p.endOfInput();
        } else {
          std::memcpy(room.data(), body.data() + pos, n);
          p.commit(n);
          pos += n;
        }
        break;
      }
      case Kind::partBegin:
        // headers() is read at partBegin, when it holds the headers of the part just begun; the
        // new entry starts with an empty body that later data events fill.
        out.parts.push_back({std::string(p.headers().get("content-disposition")), ""});
        break;
      case Kind::data:
        // Data may arrive in any number of events per part; appending to the last part rebuilds
        // the content, which relies on partBegin always coming first.
        out.parts.back().body.append(ev.data);
        break;
      case Kind::partEnd:
        break;
      case Kind::done:
        out.done = true;
        return out;
      case Kind::failed:
        out.error = p.error().message();
        return out;
    }
  }
  ADD_FAILURE() << "parser does not finish";
  return out;
}

// Piece sizes run from single bytes up to 1 MiB, which exceeds every body here, so each case is
// also read in as few pieces as the buffer allows.
TEST(MultipartTest, SameResultWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<ParsedPart> parts;
    bool done;
    std::string error;
  } cases[] = {
      {"two parts",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\nContent-Type: text/plain\r\n\r\n"
       "line 1\r\nline 2\r\n\r\n--XyZ--\r\n",
       {{"form-data; name=\"a\"", "value"}, {"form-data; name=\"file\"; filename=\"f.txt\"", "line 1\r\nline 2\r\n"}},
       true, ""},
      {"preamble, padding after the boundary, epilogue",
       "ignored\r\n--XyZ  \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--XyZ--\r\nepilogue --XyZ",
       {{"form-data; name=\"a\"", "A"}}, true, ""},
      {"boundary text inside content is content",
       "--XyZ\r\nContent-Disposition: x\r\n\r\nA--XyZ\r\n--XyZa\r\n--XyZ-a\r\n-- XyZ\r\n--XyZ--",
       {{"x", "A--XyZ\r\n--XyZa\r\n--XyZ-a\r\n-- XyZ"}}, true, ""},
      {"empty part closed right after its header",
       "--XyZ\r\nContent-Disposition: a\r\n\r\n--XyZ\r\nContent-Disposition: b\r\n\r\nB\r\n--XyZ--",
       {{"a", ""}, {"b", "B"}}, true, ""},
      {"empty part and folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"e\"\r\n\r\n\r\n--XyZ--", {{"form-data; name=\"e\"", ""}},
       true, ""},
      {"bare line feeds", "--XyZ\nContent-Disposition: a\n\nA\nB\n--XyZ\nContent-Disposition: b\n\n\n--XyZ--\n",
       {{"a", "A\nB"}, {"b", ""}}, true, ""},
      {"no parts", "--XyZ--\r\n", {}, true, ""},
      {"body ends inside a part", "--XyZ\r\nContent-Disposition: a\r\n\r\npartial da", {{"a", "partial da"}}, false,
       "unexpected EOF"},
      {"body ends before the closing dashes", "--XyZ\r\nContent-Disposition: a\r\n\r\nA\r\n--XyZ", {{"a", "A"}},
       false, "unexpected EOF"},
      {"body ends in the header", "--XyZ\r\nContent-Disposition: a", {}, false, "unexpected EOF"},
      {"empty body", "", {}, false, "unexpected EOF"},
      {"no boundary at all", "just text\r\n", {}, false, "unexpected EOF"},
      {"malformed header line", "--XyZ\r\nno colon here\r\n\r\nA\r\n--XyZ--", {}, false,
       "multipart: malformed header line \"no colon here\""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto got = parse("XyZ", c.body, piece);
      // For failing cases only the message and an upper bound on the parts are checked, since the
      // partial part may or may not have been reported yet.
      if (!c.error.empty()) {
        EXPECT_EQ(got.error, c.error);
        // A failure may come before or after the partial part was reported.
        ASSERT_LE(got.parts.size(), c.parts.size());
        continue;
      }
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.done, c.done);
      EXPECT_EQ(got.parts, c.parts);
    }
  }
}

// Binary content full of near-boundaries, through a buffer much smaller than
// the content, arrives byte for byte.
TEST(MultipartTest, LargeBinaryContentThroughSmallBuffer) {
  // A fixed seed makes the content, and so any failure, reproducible.
  std::mt19937 rng(7);
  std::string content;
  // Near misses of the delimiter "\r\n--b0undary" followed by "--" or a line
  // break: cut short, or followed by something else.
  const std::string near[] = {"\r\n--b0",          "\r\n-",     "\r\n--b0undar", "\r",
                              "\r\n--b0undary-x",  "\r\n--b0undary \tx", "\r\n--b0undary\rx", "--b0undary\r\n"};
  // About one step in five appends a near miss and the others append one random byte, until the
  // content reaches 200,000 bytes.
  while (content.size() < 200'000) {
    if (rng() % 5 == 0) {
      content += near[rng() % std::size(near)];
    } else {
      content += static_cast<char>(rng());
    }
  }
  // Random pieces can still join into a real delimiter; break those up.
  for (size_t p = content.find("\r\n--b0undary"); p != std::string::npos; p = content.find("\r\n--b0undary", p + 1)) {
    // p + 12 is the byte right after the 12-byte text "\r\n--b0undary"; setting it to 'x' turns
    // the match into one of the near misses above.
    if (p + 12 < content.size()) content[p + 12] = 'x';
  }
  std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + content +
                     "\r\n--b0undary--\r\n";
  for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}}) {
    // A 256-byte buffer is far smaller than the content, so the parser must hand out data while
    // still holding back bytes that may begin a delimiter.
    auto got = parse("b0undary", body, piece, 256);
    ASSERT_TRUE(got.done) << got.error;
    ASSERT_EQ(got.parts.size(), 1u);
    // Compared with == rather than EXPECT_EQ, so that a mismatch does not print both 200,000-byte
    // strings.
    EXPECT_TRUE(got.parts[0].body == content) << "pieces of " << piece;
  }
}

TEST(MultipartTest, HeaderLineLongerThanBufferFails) {
  // The header line is over 1000 bytes and cannot fit in a 256-byte buffer, so the parser must
  // fail with this message.
  std::string body = "--b\r\nX-Long: " + std::string(1000, 'x') + "\r\n\r\nA\r\n--b--";
  EXPECT_EQ(parse("b", body, 64, 256).error, "multipart: header line too long");
}

// The type is lower-cased and parameter names match case-insensitively. filename* with UTF-8
// percent-encoding wins over filename, a repeated name with a different value is refused, and an
// identical repeat is accepted.
TEST(MultipartTest, MediaTypeParameters) {
  struct Case {
    const char* value;
    const char* type;
    const char* name;
    const char* filename;
    bool ok;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"a b.txt\"", "form-data", "file", "a b.txt", true},
      {"Form-Data;NAME=file;FileName=x.bin;", "form-data", "file", "x.bin", true},
      // An escaped quote and backslash; a backslash before a plain character
      // stays (Windows paths sent unescaped).
      {"form-data; name=\"f\"; filename=\"a\\\"b\\\\c\"", "form-data", "f", "a\"b\\c", true},
      {"form-data; name=\"f\"; filename=\"..\\..\\evil.txt\"", "form-data", "f", "..\\..\\evil.txt", true},
      {"form-data; name=f; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=\"old\"", "form-data", "f",
       "\xE2\x82\xAC rates.txt", true},
      {"form-data; name=a; name=b", "", "", "", false},
      {"form-data; name=a; name=a", "form-data", "a", "", true},
      {"form-data; name=\"unterminated", "", "", "", false},
      {"form-data; =x", "", "", "", false},
      {"form-data; name", "", "", "", false},
      {"", "", "", "", false},
      {"multipart/", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto m = parseMediaType(c.value);
    ASSERT_EQ(m.has_value(), c.ok) << c.value;
    // For refused values there is nothing more to compare.
    if (!c.ok) continue;
    EXPECT_EQ(m->type, c.type) << c.value;
    EXPECT_EQ(m->param("name"), c.name) << c.value;
    EXPECT_EQ(m->param("filename"), c.filename) << c.value;
  }
}

TEST(MultipartTest, BoundaryFromContentType) {
  // The boundary keeps its leading dashes, and a quoted boundary may contain a space.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----abc").value(), "----abc");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; boundary=\"a b\"").value(), "a b");
  EXPECT_EQ(multipartBoundary("application/x-www-form-urlencoded").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(multipartBoundary("").error().message(), "request Content-Type isn't multipart/form-data");
  // A multipart type without a boundary parameter gets its own message, distinct from a
  // non-multipart type.
  EXPECT_EQ(multipartBoundary("multipart/form-data").error().message(), "no multipart boundary param in Content-Type");
}

TEST(MultipartTest, FormNameNeedsFormDataDisposition) {
  // formName needs the disposition type form-data, while fileName is read whatever the type; the
  // field name matches whatever its case.
  PartHeaders h;
  h.fields = {{"content-disposition", "attachment; name=\"file\"; filename=\"x\""}};
  EXPECT_EQ(h.formName(), "");
  EXPECT_EQ(h.fileName(), "x");
  h.fields = {{"Content-Disposition", "form-data; name=\"file\""}};
  EXPECT_EQ(h.formName(), "file");
  EXPECT_EQ(h.fileName(), "");
}

TEST(MultipartTest, FileNameElement) {
  struct Case {
    const char* sent;
    const char* want;
  } cases[] = {
      {"report.pdf", "report.pdf"},           {"..\\..\\evil.txt", "evil.txt"}, {"C:\\Users\\me\\a b.txt", "a b.txt"},
      {"/etc/passwd", "passwd"},              {"dir/sub/", "sub"},              {"C:evil.txt", "evil.txt"},
      {"C:", ""},                             {"///", ""},                      {"..", ".."},
      {".mossdrop-part-1", ".mossdrop-part-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameElement(c.sent), c.want) << c.sent;
}

}  // namespace
}  // namespace mossdrop
