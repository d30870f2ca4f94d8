#include "syncproto/manifest.h"

#include "syncproto/json.h"

namespace mossdrop {

std::string syncManifestJson(const SyncManifest& m) { return syncManifestJson(m, m.ID, m.Chunks); }

std::string syncManifestJson(const SyncManifest& m, std::string_view id, bool chunks) {
  boost::json::object o;
  if (!id.empty()) o["id"] = id;
  o["files"] = jsonMap(m.Files);
  o["ignore"] = jsonMap(m.Ignore);
  if (!m.Skip.empty()) {
    boost::json::array skip;
    skip.reserve(m.Skip.size());
    for (const std::string& path : m.Skip) skip.emplace_back(path);
    o["skip"] = std::move(skip);
  }
  if (!m.Large.empty()) o["large"] = jsonMap(m.Large);
  if (chunks) o["chunks"] = true;
  return writeJson(o, JsonEnding::lineFeed);
}

}  // namespace mossdrop
