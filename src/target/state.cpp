#include "target/state.h"

#include <boost/json/parse.hpp>

#include "syncproto/json.h"

namespace mossdrop {

std::optional<SyncBaseline> parseSyncState(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  SyncBaseline baseline;
  for (const auto& [name, digest] : doc.get_object()) {
    if (!digest.is_string()) return std::nullopt;
    baseline.emplace(std::string(name), std::string(digest.get_string()));
  }
  return baseline;
}

std::string syncStateJson(const SyncBaseline& baseline) { return writeJson(jsonMap(baseline)); }

}  // namespace mossdrop
