// The multipart reader. Input: the boundary, a line feed, then the body.
// The body is read twice, once in one piece and once in pieces of random
// sizes: both readings must give the same parts, bytes and outcome. A third
// reading through a small buffer must end (done or failed) without asking
// for input it cannot take. The header parameter syntax is read too.

#include <cstring>

#include "browser/multipart.h"
#include "check.h"

namespace {

using mossdrop::MultipartParser;
using Kind = MultipartParser::Event::Kind;

// What a reading saw, as text: each part's header fields, its bytes, and
// how the body ended.
std::string readBody(const std::string& boundary, std::string_view body, size_t bufferSize,
                     mossdrop::fuzz::Choices* pieces) {
  MultipartParser parser(boundary, bufferSize);
  std::string log;
  bool ended = false;
  for (int guard = 0;; ++guard) {
    FUZZ_CHECK(guard < 1'000'000, "the reader does not come to an end");
    auto ev = parser.next();
    switch (ev.k) {
      case Kind::needInput: {
        FUZZ_CHECK(!ended, "input asked for after its end");
        if (body.empty()) {
          parser.endOfInput();
          ended = true;
          break;
        }
        auto space = parser.space();
        FUZZ_CHECK(!space.empty(), "input asked for with no room for it");
        size_t n = std::min(space.size(), body.size());
        if (pieces != nullptr) n = std::min(n, pieces->between(1, 40));
        std::memcpy(space.data(), body.data(), n);
        parser.commit(n);
        body.remove_prefix(n);
        break;
      }
      case Kind::partBegin:
        log += "[part";
        for (const auto& [k, v] : parser.headers().fields) log += "|" + k + ":" + v;
        log += "]";
        (void)parser.headers().formName();
        (void)parser.headers().fileName();
        break;
      case Kind::data:
        FUZZ_CHECK(!ev.data.empty(), "an empty piece of data");
        log += ev.data;
        break;
      case Kind::partEnd:
        log += "[end]";
        break;
      case Kind::done:
        FUZZ_CHECK(parser.next().k == Kind::done, "done does not stay done");
        return log + "[done]";
      case Kind::failed:
        FUZZ_CHECK(parser.next().k == Kind::failed, "a failure does not stay");
        return log + "[failed: " + parser.error().message() + "]";
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = mossdrop::fuzz::asText(data, size);
  std::string_view rest = input;
  std::string boundary(mossdrop::fuzz::takeUntil(rest, "\n"));
  if (boundary.empty() || boundary.size() > 70) return 0;

  std::string whole = readBody(boundary, rest, MultipartParser::kBufferSize, nullptr);
  mossdrop::fuzz::Choices choices(mossdrop::fuzz::seedOf(input));
  std::string pieces = readBody(boundary, rest, MultipartParser::kBufferSize, &choices);
  FUZZ_CHECK(whole == pieces, "whole: " + whole + "\npieces: " + pieces);
  readBody(boundary, rest, boundary.size() + 8, &choices);

  // The header syntax around it: parameters, boundaries, file names.
  std::string contentType(rest.substr(0, 200));
  if (auto media = mossdrop::parseMediaType(contentType)) {
    for (const auto& [k, v] : media->params) FUZZ_CHECK(media->param(k) == v, k);
  }
  if (auto b = mossdrop::multipartBoundary(contentType)) FUZZ_CHECK(!b->empty(), contentType);
  std::string name = mossdrop::fileNameElement(contentType);
  FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, name);
  return 0;
}
