// The state file's decoder. Input: the file's text. A baseline that
// decodes must be written as a text that decodes to the same baseline; text
// that is not one JSON object of texts must be refused.

#include <boost/json/parse.hpp>

#include "check.h"
#include "target/state.h"

using namespace mossdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto baseline = parseSyncState(text);

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  bool objectOfTexts = !ec && doc.is_object();
  if (objectOfTexts) {
    for (const auto& kv : doc.get_object()) objectOfTexts = objectOfTexts && kv.value().is_string();
  }
  FUZZ_CHECK(baseline.has_value() == objectOfTexts, std::string(text));
  if (!baseline) return 0;

  std::string written = syncStateJson(*baseline);
  auto again = parseSyncState(written);
  FUZZ_CHECK(again && *again == *baseline, written);
  return 0;
}
