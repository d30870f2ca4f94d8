/*
 * Turns requested path text into relative and native paths under a root, and applies the shared
 * folder's name rules as text. resolvePath is the main path: it rewrites backslashes, refuses
 * segments by name through internalSyncName, cleans with cleanRooted, checks the joined path
 * against the root with platform::relativePath, then walks each existing segment with lstat.
 * splitSlash, hasVolumeName and internalSyncName serve both resolvePath and validName. queryEscape
 * builds the query of parentURL, and normalizeLocalPath handles paths typed on the command line.
 */
#include "platform/paths.h"

#include <vector>

#include "platform/fs.h"

namespace mossdrop {

// Never returns an empty vector: "" gives one empty part, and "a//b/" gives "a", "", "b", "",
// because each slash ends a part even when nothing lies between.
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

std::string joinRel(std::string_view rel, std::string_view name) {
  std::string out(rel);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

namespace {

// Windows file systems read "name:stream" as a stream of the file name.
constexpr bool kNamedStreams = platform::kSeparator == '\\';

// Slash-path cleaning of an absolute path, returned without its leading "/".
std::string cleanRooted(std::string_view request) {
  // Empty and "." segments vanish, and ".." drops the last kept one without ever rising above the
  // start; "docs//reports/./2024/" becomes "docs/reports/2024".
  std::vector<std::string_view> parts;
  for (std::string_view seg : splitSlash(request)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

bool internalSyncName(std::string_view name) {
  // Only trailing spaces and dots are trimmed: ".mossdrop-sync. . " keeps ".mossdrop-sync", and a
  // name made only of spaces and dots becomes "" (npos).
  size_t end = name.find_last_not_of(" .");
  std::string_view kept = end == std::string_view::npos ? "" : name.substr(0, end + 1);
  std::string trimmed = lowerText(kept);
  // Besides Unicode lower case, the file system's own comparison: a name
  // that it takes for the state folder is the state folder.
  return trimmed == ".mossdrop-sync" || trimmed.starts_with(platform::kPartPrefix) ||
         platform::sameNameOnDisk(kept, ".mossdrop-sync", false) ||
         platform::sameNameOnDisk(kept, platform::kPartPrefix, true);
}

bool hasVolumeName(std::string_view name) { return name.size() >= 2 && name[1] == ':'; }

bool reservedDeviceName(std::string_view component) {
  // Cut at the first dot or colon; if anything was cut, the name is no device, so "CON.d" and
  // "nul.txt" give false.
  size_t cut = component.find_first_of(".:");
  std::string_view part = component.substr(0, cut);
  // With an extension the name does not map to a device on this platform.
  if (part.size() < component.size()) return false;
  // Trailing spaces are dropped only after that check, so "NUL  " still matches.
  size_t end = part.find_last_not_of(' ');
  part = end == std::string_view::npos ? std::string_view() : part.substr(0, end + 1);
  for (std::string_view bare : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (asciiEqualFold(part, bare)) return true;
  }
  for (std::string_view stem : {"COM", "LPT"}) {
    // The stem needs at least one more byte: "LPT" is too short, "COM1" leaves rest "1", and
    // "COM10" leaves a two-byte rest that matches nothing.
    if (part.size() < 4 || !asciiEqualFold(part.substr(0, 3), stem)) continue;
    std::string_view rest = part.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") return true;
  }
  return false;
}

Result<ResolvedPath> resolvePath(std::string_view root, std::string_view request) {
  std::string req(request);
  // Backslashes become slashes before any check, so "a\..\b" is refused for its ".." segment just
  // as "a/../b" is.
  for (char& c : req) {
    if (c == '\\') c = '/';
  }
  if (req.find('\0') != std::string::npos) return fail("path contains a null byte");
  // Segments are checked on the raw request, before cleaning, so a ".." anywhere is refused
  // outright rather than folded away by cleanRooted.
  for (std::string_view seg : splitSlash(req)) {
    // A colon after the name starts a stream of the file on Windows
    // (".mossdrop-sync::$INDEX_ALLOCATION" is the folder itself).
    if (seg == ".." || internalSyncName(seg) || (kNamedStreams && internalSyncName(seg.substr(0, seg.find(':'))))) {
      return fail("path is not shared");
    }
  }
  std::string rel = cleanRooted(req);
  // Cleaning dropped leading slashes, so "/etc" is now "etc"; a volume name such as "C:" in
  // "C:/Windows" or "a:b/c" survives cleaning and is refused here.
  if (hasVolumeName(rel) || platform::isAbsolute(rel)) return fail("absolute paths are not allowed");
  // Where names cannot hold a colon, any other one names a stream.
  if (kNamedStreams && rel.find(':') != std::string::npos) return fail("path is not shared");
  // relativePath compares full with the cleaned root; a result of "..", or one starting with
  // "../", means the join left the root.
  std::string full = platform::joinPath(root, rel);
  std::string current = platform::cleanPath(root);
  auto back = platform::relativePath(current, full);
  if (!back || *back == ".." || back->starts_with("../")) {
    return fail("path leaves the upload directory");
  }
  // Ends as the lstat of the final segment; it is empty when rel is the root or when some segment
  // is missing.
  std::optional<platform::FileInfo> last;
  if (!rel.empty()) {
    for (std::string_view seg : splitSlash(rel)) {
      // Each prefix of rel is examined in order, so a link at any depth is refused before anything
      // below it: "docs/link/inner.txt" stops at "docs/link".
      current = platform::joinPath(current, seg);
      auto info = platform::lstat(current);
      if (!info) {
        // A missing segment ends the walk with no info and no error; nothing below it can exist,
        // so no deeper segment is examined.
        if (isNotExist(info.error())) {
          last.reset();
          break;
        }
        return fail(info.error());
      }
      if (info->isSymlink()) return fail("symbolic links are not shared");
      // An 8.3 short name (MOSSDR~1) reaches the entry of its long name.
      if (seg.find('~') != std::string_view::npos) {
        // The long name on disk is checked because a short name such as "MOSSDR~1" does not look
        // internal as text.
        auto name = platform::longFileName(current);
        if (!name) return fail(name.error());
        if (internalSyncName(*name)) return fail("path is not shared");
      }
      last = std::move(*info);
    }
  }
  return ResolvedPath{std::move(rel), std::move(full), std::move(last)};
}

Status validName(std::string_view name) {
  // hasVolumeName looks only at the second byte, so "ab:c" passes while "c:x" and "C:" fail.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      hasVolumeName(name) || internalSyncName(name)) {
    return fail("invalid name");
  }
  return {};
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned so that bytes from 0x80 up index hex correctly: 0xC3 gives hex[12] 'C' and hex[3]
    // '3', which is "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string parentURL(std::string_view rel) {
  // No slash means a top-level entry whose parent is the root: "top" gives "/?path=", and "a/b
  // c/d" gives "/?path=a%2Fb+c".
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  return "/?path=" + queryEscape(parent);
}

std::string normalizeLocalPath(std::string_view value) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = value.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  // find_last_not_of cannot be npos here, because first already found a character that is not
  // white space.
  value = value.substr(first, value.find_last_not_of(space) - first + 1);
  // One matching pair of outer quotes is removed. Then stray double quotes at either end are
  // stripped, as in C:\My Files\" where the trailing backslash ate the closing quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty()) return "";
  std::string path(value);
  for (char& c : path) {
    if (c == '\\' || c == '/') c = platform::kSeparator;
  }
  // A volume name stays in front; the rest is cleaned as a path.
  if (hasVolumeName(path)) {
    std::string rest = path.substr(2);
    return path.substr(0, 2) + (rest.empty() ? "." : platform::cleanPath(rest));
  }
  return platform::cleanPath(path);
}

}  // namespace mossdrop
