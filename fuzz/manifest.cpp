// The file list's JSON decoder. Input: a JSON text. A document that decodes
// must encode to a text that decodes to the same list, and that text must
// be one JSON object with no "<", ">" or "&" outside escapes.

#include <boost/json/parse.hpp>

#include "check.h"
#include "syncproto/manifest.h"

using namespace mossdrop;

namespace {

bool sameManifest(const SyncManifest& a, const SyncManifest& b) {
  return a.ID == b.ID && a.Files == b.Files && a.Ignore == b.Ignore && a.Skip == b.Skip && a.Large == b.Large &&
         a.Chunks == b.Chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return 0;
  auto decoded = syncManifestFromJson(doc);
  if (!decoded) return 0;

  const SyncManifest& m = decoded->manifest;
  std::string written = syncManifestJson(m);
  FUZZ_CHECK(written.ends_with("}\n"), written);
  FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos, written);
  boost::json::value again = boost::json::parse(written, ec);
  FUZZ_CHECK(!ec, written);
  auto redecoded = syncManifestFromJson(again);
  FUZZ_CHECK(redecoded.has_value(), written);
  FUZZ_CHECK(sameManifest(redecoded->manifest, m), written);
  FUZZ_CHECK(redecoded->hasFiles, written);
  return 0;
}
