// Ignore files (".gitignore") of a synchronised folder: reading them, the
// accepted pattern syntax, its translation into case-insensitive regular
// expressions, and the verdict for a path across nested folders.
//
// Thread safety: everything here is free of shared state. Compiled patterns
// are immutable and shared read-only between copies of rules, so copying an
// IgnoreRule or an IgnoreRules is cheap and copies may be read from several
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace mossdrop {

inline constexpr std::string_view kIgnoreFileName = ".gitignore";

// One usable line of an ignore file.
struct IgnoreRule {
  // Matched against a "/"-separated path relative to the folder that holds
  // the ignore file. Never null in a rule returned by parseIgnore.
  std::shared_ptr<const re2::RE2> pattern;
  bool include = false;  // the line began with "!": a match re-includes
  bool dirOnly = false;  // the line ended with "/": only folders match
};

// The content of the ignore file at the absolute path full. A missing file,
// a missing folder on the way, and anything that is not a regular file (a
// link, a folder, a device) count as absent and give "". There is no size
// limit.
Result<std::string> readIgnoreFile(const std::string& full);

// The rules of an ignore file's text in line order. Blank lines, comments
// and lines whose pattern is not valid yield no rule and no message.
std::vector<IgnoreRule> parseIgnore(std::string_view contents);

// The compiled expression of one glob, or null when the glob is not valid
// (empty, a class without end or holding "/", a trailing lone backslash, or
// an expression the engine refuses, such as an inverted range). anchored
// tells whether the glob must match from the start of the path rather than
// after any number of leading components. pattern()->pattern() is the
// generated expression text.
std::shared_ptr<const re2::RE2> compileIgnoreGlob(std::string_view glob, bool anchored);

// The index of the "]" that closes the bracket class opened at index start
// of glob, or -1. A "]" directly after "[", "[!" or "[^" is a member of the
// class; a backslash skips the next character; "[:name:]" is skipped whole.
std::ptrdiff_t ignoreClassEnd(std::string_view glob, size_t start);

// The rules of every folder of a tree that has a non-empty ignore file.
// Built afresh by each user (a scan, a path check, a plan), never stored.
struct IgnoreRules {
  // Folder path relative to the tree's top, "/"-separated and lower case
  // (lowerText); the top itself is ".". Rules in file order.
  std::map<std::string, std::vector<IgnoreRule>> folders;

  // Stores the rules of the folder with relative path folder (any case; ""
  // or "." for the top). Empty rules remove the entry.
  void set(std::string_view folder, std::vector<IgnoreRule> rules);

  // Whether the relative path name is ignored, isDir telling whether name
  // itself is a folder. The folders from the top down to name's own folder
  // are consulted in order, each with the path relative to itself; the last
  // matching rule decides, and without a match the path is not ignored. A
  // folder's own ignore file never applies to the folder itself.
  bool ignored(std::string_view name, bool isDir) const;

  // Whether name, taken as a file, is ignored itself or through one of its
  // ancestor folders (the top is never tested).
  bool excludes(std::string_view name) const;
};

}  // namespace mossdrop
