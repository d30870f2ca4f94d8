// The content type of a file: by its name's extension from a built-in table,
// else detected from its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace mossdrop {

// How many leading bytes sniffContentType looks at.
inline constexpr size_t kSniffBytes = 512;

// The type registered for the extension of name (compared without regard to
// case), or "" when the extension is unknown or missing.
std::string_view contentTypeByExtension(std::string_view name);

// The type detected from the first bytes of a file (at most kSniffBytes are
// looked at): HTML, XML, PDF, PostScript, common images, archives, audio and
// video signatures; then UTF-8 or UTF-16 text; else
// "application/octet-stream". An empty file is text.
std::string_view sniffContentType(std::string_view head);

}  // namespace mossdrop
