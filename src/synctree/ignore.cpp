/*
 * Turns ignore-file lines into case-insensitive RE2 expressions and judges relative paths against
 * rule lists kept per folder. parseIgnore cleans each line, records negation and folder-only
 * flags, and has compileIgnoreGlob translate the glob through translateGlob; invalid globs are
 * dropped. IgnoreRules keys the rule lists by lower-cased folder, "." for the root. ignored walks
 * from the root down through the name's folders, applying each folder's rules to the path relative
 * to it so that the last match wins. excludes first checks each enclosing folder as a folder, then
 * the name itself.
 */
#include "synctree/ignore.h"

#include <re2/re2.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace mossdrop {

namespace {

bool regexpMeta(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

void appendLiteral(std::string& out, char c) {
  if (regexpMeta(c)) out += '\\';
  out += c;
}

// The expression text of a glob, or false when the glob is not valid.
bool translateGlob(std::string_view glob, bool anchored, std::string& out) {
  if (glob.empty()) return false;
  // Without a slash in the pattern any number of leading folders may come first: "x.log" becomes
  // "(?i)^(?:[^/]+/)*x\.log$" and also matches "a/b/X.LOG".
  out = "(?i)^";
  if (!anchored) out += "(?:[^/]+/)*";
  size_t i = 0;
  while (i < glob.size()) {
    char c = glob[i];
    if (c == '*') {
      size_t j = i;
      while (j < glob.size() && glob[j] == '*') ++j;
      bool wholeComponent = j - i >= 2 && (i == 0 || glob[i - 1] == '/');
      if (wholeComponent && j == glob.size()) {
        out += "(?s:.*)";
      } else if (wholeComponent && glob[j] == '/') {
        out += "(?:[^/]+/)*";
        ++j;  // the "/" belongs to the any-folders group
      } else {
        out += "[^/]*";
      }
      i = j;
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      std::ptrdiff_t end = ignoreClassEnd(glob, i);
      if (end < 0) return false;
      std::string_view body = glob.substr(i + 1, static_cast<size_t>(end) - i - 1);
      // A class holding "/" is refused, so no class can match across folders.
      if (body.find('/') != std::string_view::npos) return false;
      out += '[';
      // Negation also excludes the separator: "[!a]" becomes "[^/a]".
      if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
        out += "^/";
        body.remove_prefix(1);
      }
      // Ranges and named classes keep their regular-expression meaning.
      out += body;
      out += ']';
      i = static_cast<size_t>(end) + 1;
    } else if (c == '\\') {
      // A lone backslash at the end escapes nothing and makes the glob invalid.
      if (i + 1 == glob.size()) return false;
      appendLiteral(out, glob[i + 1]);
      i += 2;
    } else {
      appendLiteral(out, c);
      ++i;
    }
  }
  out += '$';
  return true;
}

}  // namespace

Result<std::string> readIgnoreFile(const std::string& full) {
  auto info = platform::lstat(full);
  if (!info) {
    if (isNotExist(info.error())) return std::string();
    return fail(info.error());
  }
  if (!info->isRegular()) return std::string();
  auto file = platform::openRead(full);
  if (!file) return fail(file.error());
  return platform::readAll(*file);
}

// Returns the index of the class's closing "]" or -1 when it has none. A "]" right after "[" or
// "[!" is literal, escaped characters and "[:name:]" are skipped: "[]a]" from 0 gives 3.
std::ptrdiff_t ignoreClassEnd(std::string_view glob, size_t start) {
  size_t first = start + 1;
  if (first < glob.size() && (glob[first] == '!' || glob[first] == '^')) first = start + 2;
  size_t i = first;
  while (i < glob.size()) {
    if (glob[i] == '\\') {
      i += 2;
      continue;
    }
    if (glob.substr(i).starts_with("[:")) {
      size_t close = glob.find(":]", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    if (glob[i] == ']' && i > first) return static_cast<std::ptrdiff_t>(i);
    ++i;
  }
  return -1;
}

std::shared_ptr<const re2::RE2> compileIgnoreGlob(std::string_view glob, bool anchored) {
  std::string expr;
  if (!translateGlob(glob, anchored, expr)) return nullptr;
  RE2::Options options;  // Perl-like syntax: (?i), (?s:...), ^ and $ of the whole text
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, options);
  // An expression that RE2 refuses, such as a reversed range, gives nullptr, and parseIgnore drops
  // that line.
  if (!re->ok()) return nullptr;
  return re;
}

std::vector<IgnoreRule> parseIgnore(std::string_view contents) {
  std::vector<IgnoreRule> rules;
  size_t pos = 0;
  // "<=" also reads a last line without a line feed; after a final line feed the empty remainder
  // is skipped.
  while (pos <= contents.size()) {
    size_t nl = contents.find('\n', pos);
    if (nl == std::string_view::npos) nl = contents.size();
    std::string_view line = contents.substr(pos, nl - pos);
    pos = nl + 1;

    if (line.ends_with('\r')) line.remove_suffix(1);
    // A trailing space stays only when an odd number of backslashes escapes it.
    while (line.ends_with(' ')) {
      size_t backslashes = 0;
      while (backslashes + 1 < line.size() && line[line.size() - 2 - backslashes] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;

    IgnoreRule rule;
    if (line[0] == '!') {
      rule.include = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dirOnly = true;
      line.remove_suffix(1);
    }
    // A slash anywhere, even a leading one, anchors the pattern; the trailing one is already gone,
    // so "build/" matches a folder of that name at any depth.
    bool anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    rule.pattern = compileIgnoreGlob(line, anchored);
    if (!rule.pattern) continue;
    rules.push_back(std::move(rule));
  }
  return rules;
}

void IgnoreRules::set(std::string_view folder, std::vector<IgnoreRule> rules) {
  // Keys are lower-cased because ignored looks them up lower-cased; an empty list erases the
  // folder's entry.
  std::string key = folder.empty() ? std::string(".") : lowerText(folder);
  if (rules.empty()) {
    folders.erase(key);
  } else {
    folders[key] = std::move(rules);
  }
}

bool IgnoreRules::ignored(std::string_view name, bool isDir) const {
  if (folders.empty()) return false;
  std::string base = ".";
  bool verdict = false;
  std::string_view relative = name;
  // For "a/b/c" the rules of ".", "a" and "a/b" see "a/b/c", "b/c" and "c" in turn; a later match,
  // including one of a deeper folder, overrides an earlier verdict.
  for (;;) {
    if (auto it = folders.find(lowerText(base)); it != folders.end()) {
      for (const IgnoreRule& rule : it->second) {
        if ((!rule.dirOnly || isDir) && RE2::PartialMatch(relative, *rule.pattern)) {
          verdict = !rule.include;
        }
      }
    }
    size_t slash = relative.find('/');
    if (slash == std::string_view::npos) return verdict;
    std::string_view first = relative.substr(0, slash);
    base = base == "." ? std::string(first) : base + "/" + std::string(first);
    relative.remove_prefix(slash + 1);
  }
}

// For "a/b/c.txt" this checks "a/b", then "a", as folders, then the file; the slash > 0 test stops
// before a leading slash.
bool IgnoreRules::excludes(std::string_view name) const {
  for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    if (ignored(name.substr(0, slash), true)) return true;
  }
  return ignored(name, false);
}

}  // namespace mossdrop
