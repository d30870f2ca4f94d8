// Ignore files: parsing, glob translation and matching. Input: a path to
// judge (a trailing "/" makes it a folder), a line feed, a glob, a line
// feed, then the text of an ignore file that stands both at the top and in
// the path's first folder.
// - Every "[" of the glob is closed by a "]" or not at all.
// - For a glob of ASCII without bracket classes, the compiled expression
//   agrees with a direct glob matcher written here on every ASCII path.
// - Verdicts do not depend on the case of an ASCII path, and what is
//   ignored is excluded.

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "check.h"
#include "synctree/ignore.h"

namespace {

using namespace mossdrop;

bool ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A glob without bracket classes as tokens, read as the ignore rules
// define: "?" one byte but "/", "*" a run within a component, a run of two
// or more stars that begins the glob or follows "/" any depth.
struct Token {
  enum Kind { literal, one, within, anything, folders } kind;
  char c = 0;
};

std::optional<std::vector<Token>> tokens(std::string_view glob) {
  std::vector<Token> out;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '\\') {
      if (i + 1 == glob.size()) return std::nullopt;
      out.push_back({Token::literal, glob[++i]});
    } else if (c == '?') {
      out.push_back({Token::one});
    } else if (c == '*') {
      size_t j = i;
      while (j < glob.size() && glob[j] == '*') ++j;
      bool deep = j - i >= 2 && (i == 0 || glob[i - 1] == '/');
      if (deep && j == glob.size()) {
        out.push_back({Token::anything});
      } else if (deep && glob[j] == '/') {
        out.push_back({Token::folders});
        ++j;
      } else {
        out.push_back({Token::within});
      }
      i = j - 1;
    } else {
      out.push_back({Token::literal, c});
    }
  }
  return out;
}

// Whether tokens[t..] match path[p..] whole; memo holds -1 for unknown.
bool matchFrom(const std::vector<Token>& tk, size_t t, std::string_view path, size_t p, std::vector<int8_t>& memo) {
  int8_t& known = memo[t * (path.size() + 1) + p];
  if (known >= 0) return known;
  bool result = false;
  if (t == tk.size()) {
    result = p == path.size();
  } else {
    const Token& tok = tk[t];
    switch (tok.kind) {
      case Token::literal:
        result = p < path.size() && lower(path[p]) == lower(tok.c) && matchFrom(tk, t + 1, path, p + 1, memo);
        break;
      case Token::one:
        result = p < path.size() && path[p] != '/' && matchFrom(tk, t + 1, path, p + 1, memo);
        break;
      case Token::within:
        for (size_t q = p;; ++q) {
          if (matchFrom(tk, t + 1, path, q, memo)) {
            result = true;
            break;
          }
          if (q == path.size() || path[q] == '/') break;
        }
        break;
      case Token::anything:
        result = true;
        break;
      case Token::folders:
        // Zero or more components, each non-empty and followed by "/".
        result = matchFrom(tk, t + 1, path, p, memo);
        for (size_t q = p; !result && q < path.size(); ++q) {
          size_t slash = path.find('/', q);
          if (slash == std::string_view::npos || slash == q) break;
          q = slash;
          result = matchFrom(tk, t + 1, path, slash + 1, memo);
        }
        break;
    }
  }
  known = result ? 1 : 0;
  return result;
}

bool globMatches(const std::vector<Token>& tk, std::string_view path, bool anchored) {
  std::vector<int8_t> memo((tk.size() + 1) * (path.size() + 1), -1);
  if (matchFrom(tk, 0, path, 0, memo)) return true;
  if (anchored) return false;
  // Unanchored: after any number of leading non-empty components.
  for (size_t p = 0; p < path.size();) {
    size_t slash = path.find('/', p);
    if (slash == std::string_view::npos || slash == p) return false;
    p = slash + 1;
    if (matchFrom(tk, 0, path, p, memo)) return true;
  }
  return false;
}

void checkGlob(std::string_view glob, std::string_view path) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] != '[') continue;
    std::ptrdiff_t end = ignoreClassEnd(glob, i);
    FUZZ_CHECK(end == -1 || (end > static_cast<std::ptrdiff_t>(i) && glob[end] == ']'), std::string(glob));
  }
  if (glob.size() > 64 || path.size() > 64 || !ascii(glob) || !ascii(path) ||
      glob.find('[') != std::string_view::npos) {
    return;
  }
  auto tk = tokens(glob);
  for (bool anchored : {false, true}) {
    auto re = compileIgnoreGlob(glob, anchored);
    std::string what = "glob " + std::string(glob) + " path " + std::string(path) +
                       (anchored ? " anchored" : "") + (re ? " re " + re->pattern() : "");
    FUZZ_CHECK((re != nullptr) == (!glob.empty() && tk.has_value()), what);
    if (!re) continue;
    FUZZ_CHECK(RE2::PartialMatch(path, *re) == globMatches(*tk, path, anchored), what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  std::string_view path = fuzz::takeUntil(rest, "\n");
  std::string_view glob = fuzz::takeUntil(rest, "\n");
  checkGlob(glob, path);

  bool isDir = path.ends_with('/');
  if (isDir) path.remove_suffix(1);
  std::vector<IgnoreRule> rules = parseIgnore(rest);
  for (const IgnoreRule& rule : rules) FUZZ_CHECK(rule.pattern != nullptr, std::string(rest));
  IgnoreRules all;
  all.set(".", rules);
  all.set(path.substr(0, path.find('/')), rules);

  bool ignored = all.ignored(path, isDir);
  bool excluded = all.excludes(path);
  if (!isDir && ignored) FUZZ_CHECK(excluded, std::string(path));
  if (ascii(path)) {
    std::string shouted = upper(path);
    FUZZ_CHECK(all.ignored(shouted, isDir) == ignored, shouted);
    FUZZ_CHECK(all.excludes(shouted) == excluded, shouted);
  }
  return 0;
}
