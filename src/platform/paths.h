// Requested paths inside the shared folder, and the Windows name rules
// applied as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unicode.h"  // lowerText and asciiEqualFold, the case rules of names
#include "platform/fs.h"

namespace mossdrop {

struct ResolvedPath {
  std::string rel;   // forward slashes, no leading slash, "" for the root
  std::string full;  // native absolute path
  // What examining the path found there (not following a link); nothing
  // when it does not exist, and for the root.
  std::optional<platform::FileInfo> info;
};

// Turns a requested path (as received) into its cleaned relative path and its
// full native path under root. Refuses NUL bytes, ".." segments, internal
// names, volume names, escapes from root and symbolic links at any depth.
// A path that does not exist is not an error.
Result<ResolvedPath> resolvePath(std::string_view root, std::string_view request);

// Checks one new file or folder name: "invalid name" when it is empty, "."
// or "..", holds "/", "\" or NUL, starts with a volume name or is internal.
Status validName(std::string_view name);

// True for the hidden state names: ".mossdrop-sync" and names starting with
// ".mossdrop-part-", after trailing spaces and dots are removed, any case.
bool internalSyncName(std::string_view name);

// rel and name joined by "/" (just name when rel is the root "").
std::string joinRel(std::string_view rel, std::string_view name);
// The parts of a "/"-separated path, empty parts included.
std::vector<std::string_view> splitSlash(std::string_view path);

// The listing URL of the parent folder of a non-empty rel.
std::string parentURL(std::string_view rel);

// Query-component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view s);

// Cleans a path typed on the command line: white space and surrounding
// quotes removed, separators unified; "" when nothing is left.
std::string normalizeLocalPath(std::string_view value);

// Windows rules as text.
// True when the name begins with a volume name (any character and a colon).
bool hasVolumeName(std::string_view name);
// True when the component is a reserved device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, COM/LPT with a superscript digit, CONIN$, CONOUT$) with
// nothing but trailing spaces after it. With an extension the name maps to a
// device only on some systems; this platform never maps one.
bool reservedDeviceName(std::string_view component);

}  // namespace mossdrop
