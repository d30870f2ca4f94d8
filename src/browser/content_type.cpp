/*
 * Chooses a Content-Type in two ways. One is by file-name extension, through a sorted table
 * searched by binary search. The other is by sniffing the first kSniffBytes of the content.
 * Sniffing checks, in order, byte-order marks, HTML tags and an XML declaration after leading
 * whitespace, fixed binary signatures, RIFF and ftyp containers, and finally whether any byte
 * looks binary. The extension lookup returns an empty view when nothing matches, while the sniffer
 * always returns a type.
 */
#include "browser/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mossdrop {

namespace {

// Only ASCII letters are folded, and all other bytes pass through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sorted by extension (lower case, with the dot) for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 74> kTypes = {{
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/plain; charset=utf-8"},
    {".cpp", "text/plain; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".exe", "application/vnd.microsoft.portable-executable"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".go", "text/plain; charset=utf-8"},
    {".gz", "application/gzip"},
    {".h", "text/plain; charset=utf-8"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".msi", "application/x-msi"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".py", "text/plain; charset=utf-8"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Checked at compile time, so an entry inserted out of order fails the build instead of making
// lower_bound miss it.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

// Case-insensitive only for ASCII letters. Returns false when s is shorter than the prefix.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// An HTML tag at the start of s, ended by a space or ">".
bool htmlTagAt(std::string_view s, std::string_view tag) {
  // The tag must be followed by a space or ">". So "<B" matches "<b>" but not "<body>", and s that
  // ends right after the tag does not match.
  if (!startsWithFold(s, tag) || s.size() == tag.size()) return false;
  char next = s[tag.size()];
  return next == ' ' || next == '>';
}

// Any byte flagged here makes the sniffer fall back to application/octet-stream. Every byte from
// 0x20 upward counts as text.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Example: "Report.PDF" gives key ".pdf" and "application/pdf". "a.d/file" has its last dot before
// the last slash and gets no type. The dot stays in the key because the table's keys include it.
std::string_view contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext;
  for (char c : name.substr(dot)) ext += lowerAscii(c);
  // lower_bound only needs entry less than key. The exact compare after it rejects the neighbour
  // it lands on when the extension is absent.
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it == kTypes.end() || it->first != ext) return {};
  return it->second;
}

std::string_view sniffContentType(std::string_view head) {
  // Only the first kSniffBytes are looked at, however much the caller passes.
  head = head.substr(0, std::min(head.size(), kSniffBytes));
  // Byte-order marks are tested first, on the raw head before any whitespace is skipped.
  if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (head.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Whitespace is skipped for the markup tests only. If the head is all whitespace, npos is
  // clamped by min and markup becomes empty.
  std::string_view markup = head.substr(std::min(head.find_first_not_of("\t\n\x0C\r "), head.size()));
  static constexpr std::array<std::string_view, 17> kHTMLTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Tags are matched case-insensitively in table order, and the first match returns HTML.
  for (std::string_view tag : kHTMLTags) {
    if (htmlTagAt(markup, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, the XML declaration is matched case-sensitively.
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr std::array<Signature, 17> kSignatures = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {"OggS", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {std::string_view("\0asm", 4), "application/wasm"},
  }};
  // Signatures are compared exactly against the untrimmed head, so leading whitespace keeps them
  // from matching.
  for (const auto& sig : kSignatures) {
    if (head.starts_with(sig.prefix)) return sig.type;
  }
  // The four-byte form name sits at offset 8, after "RIFF" and four bytes that are not read. An
  // unknown form falls through to the later tests.
  if (head.size() >= 12 && head.starts_with("RIFF")) {
    std::string_view form = head.substr(8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/wave";
    if (form == "AVI ") return "video/avi";
  }
  // A "ftyp" name at offset 4 with any brand other than the two listed is reported as video/mp4.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    std::string_view brand = head.substr(8, 4);
    if (brand == "avif") return "image/avif";
    if (brand == "heic") return "image/heic";
    return "video/mp4";
  }
  // Reached only when nothing above matched. An empty head has no flagged byte and comes out as
  // text/plain.
  if (std::none_of(head.begin(), head.end(), [](char c) { return binaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace mossdrop
