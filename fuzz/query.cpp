// Query and form parsing. The input is a raw query (or an URL-encoded form
// body). When it parses, escaping its pairs again and parsing that must
// give the same pairs, and each name's first value must be what the
// request's own lookup finds. Escaping any text and decoding it again must
// give the text back.

#include "check.h"
#include "http/http.h"
#include "platform/paths.h"

using namespace mossdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::asText(data, size);

  auto back = http::percentDecode(queryEscape(raw), true);
  FUZZ_CHECK(back && *back == raw, std::string(raw));
  auto plain = http::percentDecode(raw, false);
  auto spaced = http::percentDecode(raw, true);
  FUZZ_CHECK(plain.has_value() == spaced.has_value(), std::string(raw));

  http::Request r;
  r.rawQuery = std::string(raw);
  auto pairs = http::parseQuery(raw);
  if (!pairs) return 0;

  std::string again;
  for (const auto& [k, v] : *pairs) {
    if (!again.empty()) again += '&';
    again += queryEscape(k) + "=" + queryEscape(v);
    auto first = std::find_if(pairs->begin(), pairs->end(), [&](const auto& p) { return p.first == k; });
    auto found = r.queryValue(k);
    FUZZ_CHECK(found && *found == first->second, k);
  }
  auto reparsed = http::parseQuery(again);
  FUZZ_CHECK(reparsed && *reparsed == *pairs, again);
  return 0;
}
