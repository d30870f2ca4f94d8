// The JSON form of a file list (SyncManifest): one object, then a line feed.
// Keys in this order: "id" (left out when empty), "files" and "ignore"
// (always, {} when empty), "skip" and "large" (left out when empty),
// "chunks" (left out when false).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.h"
#include "synctree/tree.h"

namespace mossdrop {

std::string syncManifestJson(const SyncManifest& m);

// The same with "id" and "chunks" given apart from a scan's result, which
// leaves them unset; m's own ID and Chunks are not used.
std::string syncManifestJson(const SyncManifest& m, std::string_view id, bool chunks);

// Decodes a file list sent by the main computer: keys as written above,
// other keys ignored, absent or null keys leave their fields empty. A value
// of the wrong type fails. hasFiles tells whether "files" was present and
// not null (an empty object counts as present).
struct DecodedManifest {
  SyncManifest manifest;
  bool hasFiles = false;
};
Result<DecodedManifest> syncManifestFromJson(const boost::json::value& v);

}  // namespace mossdrop
