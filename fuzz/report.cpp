// The status report's JSON decoder. Input: a JSON text. A report that
// decodes must encode to an object with all eleven keys that decodes to the
// same report.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "check.h"
#include "syncproto/report.h"

using namespace mossdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(fuzz::asText(data, size), ec);
  if (ec) return 0;
  auto report = syncReportFromJson(doc);
  if (!report) return 0;

  boost::json::object written = syncReportJson(*report);
  std::string text = boost::json::serialize(written);
  FUZZ_CHECK(written.size() == 11, text);
  auto again = syncReportFromJson(boost::json::parse(text));
  FUZZ_CHECK(again.has_value() && *again == *report, text);
  return 0;
}
