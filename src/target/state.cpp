#include "target/state.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "syncproto/json.h"

namespace mossdrop {

std::optional<SyncBaseline> parseSyncState(std::string_view text) {
  // The document lives only while it is copied: one arena for all of it.
  boost::json::monotonic_resource arena;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec, &arena);
  if (ec || !doc.is_object()) return std::nullopt;
  SyncBaseline baseline;
  for (const auto& [name, digest] : doc.get_object()) {
    if (!digest.is_string()) return std::nullopt;
    // Written from a sorted map, the names arrive in order.
    baseline.emplace_hint(baseline.end(), std::string(name), std::string(digest.get_string()));
  }
  return baseline;
}

std::string syncStateJson(const SyncBaseline& baseline) { return writeJson(jsonMap(baseline)); }

}  // namespace mossdrop
