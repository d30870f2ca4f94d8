/*
 * Turns a SyncManifest into JSON text and back. The writer adds optional keys only when they hold
 * something. The reader fills a fresh manifest key by key and fails on the first value of the
 * wrong type.
 */
#include "syncproto/manifest.h"

#include <fmt/format.h>

#include "syncproto/json.h"

namespace mossdrop {

// Takes id and chunks from the manifest, so a decoded manifest is written back with its own ID and
// Chunks.
std::string syncManifestJson(const SyncManifest& m) { return syncManifestJson(m, m.ID, m.Chunks); }

std::string syncManifestJson(const SyncManifest& m, std::string_view id, bool chunks) {
  boost::json::object o;
  if (!id.empty()) o["id"] = id;
  // Both maps are written even when empty, in the maps' own byte order.
  o["files"] = jsonMap(m.Files);
  o["ignore"] = jsonMap(m.Ignore);
  // Skip stays an array in the manifest's own order and is not sorted: the test expects
  // "tools/app" before "link".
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

namespace {

Status typeError(std::string_view key, std::string_view want) {
  return fail(fmt::format("json: {} must be {}", key, want));
}

// A null value is accepted and leaves out untouched. A non-string entry fails the read, and
// entries read before it are already in out.
Status readStringMap(const boost::json::value& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(key, "an object");
  for (const auto& [name, value] : v.get_object()) {
    if (!value.is_string()) return typeError(key, "an object of strings");
    // Written from sorted maps, the names mostly arrive in order.
    out.emplace_hint(out.end(), std::string(name), std::string(value.get_string()));
  }
  return {};
}

}  // namespace

Result<DecodedManifest> syncManifestFromJson(const boost::json::value& v) {
  if (!v.is_object()) return fail("json: a file list must be an object");
  const auto& o = v.get_object();
  DecodedManifest out;
  SyncManifest& m = out.manifest;
  if (const auto* id = o.if_contains("id"); id && !id->is_null()) {
    if (!id->is_string()) return fail(typeError("id", "a string").error());
    m.ID = std::string(id->get_string());
  }
  if (const auto* files = o.if_contains("files"); files && !files->is_null()) {
    out.hasFiles = true;
    if (auto st = readStringMap(*files, "files", m.Files); !st) return fail(st.error());
  }
  // No null check is needed here, because readStringMap accepts null.
  if (const auto* ignore = o.if_contains("ignore")) {
    if (auto st = readStringMap(*ignore, "ignore", m.Ignore); !st) return fail(st.error());
  }
  if (const auto* skip = o.if_contains("skip"); skip && !skip->is_null()) {
    if (!skip->is_array()) return fail(typeError("skip", "an array").error());
    for (const auto& entry : skip->get_array()) {
      if (!entry.is_string()) return fail(typeError("skip", "an array of strings").error());
      m.Skip.emplace_back(entry.get_string());
    }
  }
  if (const auto* large = o.if_contains("large"); large && !large->is_null()) {
    if (!large->is_object()) return fail(typeError("large", "an object").error());
    for (const auto& [name, size] : large->get_object()) {
      // Sizes must parse as int64. A number beyond the signed range, a fraction or an exponent
      // fails.
      if (!size.is_int64()) return fail(typeError("large", "an object of 64-bit whole numbers").error());
      m.Large.emplace(std::string(name), size.get_int64());
    }
  }
  if (const auto* chunks = o.if_contains("chunks"); chunks && !chunks->is_null()) {
    if (!chunks->is_bool()) return fail(typeError("chunks", "true or false").error());
    m.Chunks = chunks->get_bool();
  }
  return out;
}

}  // namespace mossdrop
