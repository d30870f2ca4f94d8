/*
 * Compiles an HTML template with {{name}}, {{#if}}, {{#each}}, {{else}} and closing directives
 * into a tree of Nodes, and renders that tree against nested TemplateData. While parsing, Parser
 * steps through the markup with a small HTML state machine kept in ctx_, so each value's escaping
 * is fixed at parse time by where it stands: element text, a quoted attribute, or the start, path
 * or query of a URL attribute. A block must leave the markup context as it found it, or both
 * branches must end alike, so that any branch or loop count chosen at render time keeps the
 * escaping of later values correct. Rendering resolves names through a stack of scopes, and each
 * loop item pushes one.
 */
#include "browser/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/paths.h"

namespace mossdrop {

// Each overload replaces any earlier value with the same name and returns *this, so calls can be
// chained.
TemplateData& TemplateData::set(std::string name, std::string value) {
  fields[std::move(name)] = TemplateValue{std::move(value)};
  return *this;
}
TemplateData& TemplateData::set(std::string name, bool value) {
  fields[std::move(name)] = TemplateValue{value};
  return *this;
}
TemplateData& TemplateData::set(std::string name, int64_t value) {
  fields[std::move(name)] = TemplateValue{value};
  return *this;
}
TemplateData& TemplateData::set(std::string name, std::vector<TemplateData> items) {
  fields[std::move(name)] = TemplateValue{std::move(items)};
  return *this;
}

namespace {

// ASCII-only tests that do not depend on the locale.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive ASCII prefix test, used to find close tags such as "</SCRIPT>".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// How a value is escaped, decided by its place in the markup.
enum class EscapeMode { html, urlStart, urlPath, urlQuery };

enum class HtmlState {
  text,
  tagName,        // just after "<" or "</"
  tag,            // inside a tag, between attributes
  attrName,
  afterAttrName,
  beforeValue,    // after "="
  valueDouble,
  valueSingle,
  valueUnquoted,
  rawText,        // content of <script> or <style>
  comment,
  declaration,    // <!doctype ...>, <?...>
};

// Where a value in a URL attribute falls: start before the first character, path after it, query
// after a '?' or '#'.
enum class UrlPart { none, start, path, query };

// The markup context at one place of the template.
struct Context {
  HtmlState state = HtmlState::text;
  std::string tag;   // lower-case name of the tag being read or last opened
  // Set for "</...", so that a closing script or style tag does not switch to raw text.
  bool endTag = false;
  std::string attr;  // lower-case name of the attribute being read
  UrlPart url = UrlPart::none;

};

// Two contexts are the same place for the escaping: in element text the
// last tag name does not matter.
bool sameContext(const Context& a, const Context& b) {
  // Differing states never match; outside element text, the tag, attribute and URL part must all
  // agree.
  if (a.state != b.state) return false;
  if (a.state == HtmlState::text) return true;
  return a.tag == b.tag && a.endTag == b.endTag && a.attr == b.attr && a.url == b.url;
}

// Exact match against lower-case names; attribute names are lower-cased as they are read.
bool urlAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "href", "src",        "action", "formaction", "cite",     "poster",   "data",
      "background", "longdesc", "usemap", "codebase",   "manifest", "xlink:href"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Attributes whose values are script, style or URL lists: no value may
// stand in them.
bool refusedAttribute(std::string_view name) {
  // Anything starting with "on" is refused, which covers event handlers such as onclick.
  return name.starts_with("on") || name == "style" || name == "srcset";
}

void finishTag(Context& c) {
  // Only an opening script or style tag leads to raw text. The attribute and URL part are cleared
  // so the next tag starts fresh.
  bool raw = !c.endTag && (c.tag == "script" || c.tag == "style");
  c.state = raw ? HtmlState::rawText : HtmlState::text;
  c.attr.clear();
  c.url = UrlPart::none;
}

// Advances the context over the character at s[i]; returns how many
// characters were consumed (more than one for "<!--", "-->" and "</").
size_t step(Context& c, std::string_view s, size_t i) {
  char ch = s[i];
  switch (c.state) {
    case HtmlState::text:
      // A '<' at the end of the source stays plain text, and so does one followed by a character
      // that cannot start a tag.
      if (ch != '<' || i + 1 >= s.size()) return 1;
      if (s.substr(i).starts_with("<!--")) {
        c.state = HtmlState::comment;
        return 4;
      }
      // "<!" not starting a comment and "<?" are read as a declaration up to the next '>'.
      if (s[i + 1] == '!' || s[i + 1] == '?') {
        c.state = HtmlState::declaration;
        return 2;
      }
      // A placeholder right after "<" or "</" would name the tag.
      if (s[i + 1] == '/' && i + 2 < s.size() && (isAlnum(s[i + 2]) || s[i + 2] == '{')) {
        // Replacing the whole context clears the tag, attribute and URL part; 2 consumes "</".
        c = Context{HtmlState::tagName, "", true};
        return 2;
      }
      if (isAlnum(s[i + 1]) || s[i + 1] == '{') {
        c = Context{HtmlState::tagName, "", false};
        // Only the '<' is consumed, so the next character starts the tag name.
        return 1;
      }
      return 1;
    case HtmlState::tagName:
      // "<br/>" leaves the name at the '/'.
      if (isSpace(ch) || ch == '/') {
        c.state = HtmlState::tag;
      } else if (ch == '>') {
        finishTag(c);
      } else {
        c.tag += lowerAscii(ch);
      }
      return 1;
    case HtmlState::tag:
    case HtmlState::afterAttrName:
      if (isSpace(ch) || ch == '/') {
        // A '/' after an attribute name returns to tag, so a following '=' does not start a value.
        if (ch == '/') c.state = HtmlState::tag;
      } else if (ch == '>') {
        finishTag(c);
      } else if (ch == '=' && c.state == HtmlState::afterAttrName) {
        c.state = HtmlState::beforeValue;
      } else {
        // Any other character starts a new attribute name, replacing the previous one.
        c.state = HtmlState::attrName;
        c.attr = std::string(1, lowerAscii(ch));
      }
      return 1;
    case HtmlState::attrName:
      if (isSpace(ch)) {
        c.state = HtmlState::afterAttrName;
      } else if (ch == '=') {
        c.state = HtmlState::beforeValue;
      } else if (ch == '>') {
        finishTag(c);
      } else if (ch == '/') {
        c.state = HtmlState::tag;
      } else {
        c.attr += lowerAscii(ch);
      }
      return 1;
    case HtmlState::beforeValue:
      if (isSpace(ch)) return 1;
      if (ch == '>') {
        finishTag(c);
        return 1;
      }
      // The URL part is chosen when the value begins; for example, href gives start and title
      // gives none.
      c.url = urlAttribute(c.attr) ? UrlPart::start : UrlPart::none;
      if (ch == '"' || ch == '\'') {
        c.state = ch == '"' ? HtmlState::valueDouble : HtmlState::valueSingle;
        return 1;
      }
      // Unquoted value: this first character is already part of it.
      c.state = HtmlState::valueUnquoted;
      return 1;
    case HtmlState::valueDouble:
    case HtmlState::valueSingle:
      // For href="/a?b": '/' moves start to path, 'a' stays in path, '?' moves to query, and the
      // closing quote returns to tag.
      if (ch == (c.state == HtmlState::valueDouble ? '"' : '\'')) {
        c.state = HtmlState::tag;
        c.url = UrlPart::none;
      } else if (c.url != UrlPart::none) {
        if (ch == '?' || ch == '#') {
          c.url = UrlPart::query;
        } else if (c.url == UrlPart::start) {
          c.url = UrlPart::path;
        }
      }
      return 1;
    case HtmlState::valueUnquoted:
      // An unquoted value ends at whitespace or at '>'.
      if (isSpace(ch)) {
        c.state = HtmlState::tag;
        c.url = UrlPart::none;
      } else if (ch == '>') {
        finishTag(c);
      }
      return 1;
    case HtmlState::rawText:
      // The caller skips raw text in one go; reaching here means the close
      // tag starts at i.
      c.state = HtmlState::text;
      return 0;
    case HtmlState::comment:
      // A comment ends at the first "-->"; parseList reads no directives inside it.
      if (s.substr(i).starts_with("-->")) {
        c.state = HtmlState::text;
        return 3;
      }
      return 1;
    case HtmlState::declaration:
      // A declaration ends at its first '>'.
      if (ch == '>') c.state = HtmlState::text;
      return 1;
  }
  return 1;
}

// A letter or underscore, then letters, digits or underscores; "item_2" passes, while "2x" and
// "a-b" fail.
bool validIdentifier(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

}  // namespace

// mode applies only to value nodes. body is the if-true branch or the loop body, and otherwise is
// the else branch, which a loop renders for an empty list.
struct HtmlTemplate::Node {
  enum class Kind { text, value, ifBlock, eachBlock } k = Kind::text;
  std::string text;  // literal text, or the value's name
  EscapeMode mode = EscapeMode::html;
  std::vector<Node> body, otherwise;
};

namespace {

using Node = HtmlTemplate::Node;

struct Directive {
  // at is the byte offset of "{{", used in error messages.
  std::string_view keyword;  // "", "#if", "#each", "else", "/if", "/each"
  std::string_view name;
  size_t at = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // Parses nodes until a directive that is not a value or an opening one;
  // that directive is returned in end (keyword "" at the end of the source).
  Status parseList(std::vector<Node>& out, Directive& end) {
    std::string literal;
    // Adjacent literal text is gathered into one text node; clear() leaves the moved-from string
    // empty for the next run.
    auto flush = [&] {
      if (literal.empty()) return;
      out.push_back(Node{Node::Kind::text, std::move(literal)});
      literal.clear();
    };
    while (pos_ < src_.size()) {
      // Script and style content is copied verbatim up to its close tag, so no directive or markup
      // is read inside it; back in text, step then reads the "</" as an end tag.
      if (ctx_.state == HtmlState::rawText) {
        size_t close = findClose(ctx_.tag);
        literal.append(src_.substr(pos_, close - pos_));
        pos_ = close;
        ctx_.state = HtmlState::text;
        continue;
      }
      // Inside comments and declarations, "{{" is kept as literal text.
      bool directivesAllowed = ctx_.state != HtmlState::comment && ctx_.state != HtmlState::declaration;
      if (directivesAllowed && src_.substr(pos_).starts_with("{{")) {
        auto d = readDirective();
        if (!d) return fail(d.error());
        if (d->keyword.empty()) {
          flush();
          // The escaping mode is decided here, from the context at the value's place.
          auto mode = valueMode(*d);
          if (!mode) return fail(mode.error());
          out.push_back(Node{Node::Kind::value, std::string(d->name), *mode});
          continue;
        }
        // Runs before flush so that the indentation to drop is still in the pending literal.
        dropStandaloneLine(*d, literal);
        if (d->keyword == "#if" || d->keyword == "#each") {
          flush();
          // The block parses its own nodes through to its closing directive, moving pos_ and ctx_
          // past it.
          auto block = parseBlock(*d);
          if (!block) return fail(block.error());
          out.push_back(std::move(*block));
          continue;
        }
        flush();
        // else, /if and /each end this list and are passed back to the caller, which checks they
        // fit.
        end = *d;
        return {};
      }
      // Any other character only advances the markup context and stays literal.
      size_t n = step(ctx_, src_, pos_);
      literal.append(src_.substr(pos_, n));
      pos_ += n;
    }
    flush();
    // The end of the source is reported with an empty keyword.
    end = Directive{"", "", pos_};
    return {};
  }

  Status finish() {
    // Called after the top-level list, so a template cannot end inside a tag, comment or
    // declaration.
    if (ctx_.state != HtmlState::text) return fail("template ends inside a tag, comment or element");
    return {};
  }

 private:
  Error error(size_t at, std::string_view why) const { return Error(fmt::format("template at byte {}: {}", at, why)); }

  // A block directive alone on its line takes the whole line with it, so
  // that the output has no blank lines where the template has directives.
  void dropStandaloneLine(const Directive& d, std::string& literal) {
    // Example: after "\n", the line "  {{#if x}}\n" has indent "  ", which is dropped from the
    // literal, and pos_ skips the "\n". Nothing is dropped if other text shares the line, or if
    // the indent was already flushed before a value.
    size_t lineStart = d.at;
    while (lineStart > 0 && src_[lineStart - 1] != '\n') --lineStart;
    std::string_view indent = src_.substr(lineStart, d.at - lineStart);
    if (indent.find_first_not_of(" \t") != std::string_view::npos || !literal.ends_with(indent)) return;
    std::string_view rest = src_.substr(pos_);
    // 2 for CRLF, 1 for LF, 0 at the end of the source, npos when more text follows on the line.
    size_t eol = rest.starts_with("\r\n") ? 2 : rest.starts_with('\n') ? 1 : rest.empty() ? 0 : std::string_view::npos;
    if (eol == std::string_view::npos) return;
    literal.resize(literal.size() - indent.size());
    pos_ += eol;
  }

  size_t findClose(std::string_view tag) const {
    // Returns the first "</" followed by the tag name in any case, or the end of the source when
    // there is none.
    for (size_t i = pos_; i < src_.size(); ++i) {
      if (src_[i] == '<' && i + 1 < src_.size() && src_[i + 1] == '/' && startsWithFold(src_.substr(i + 2), tag)) {
        return i;
      }
    }
    return src_.size();
  }

  Result<Directive> readDirective() {
    size_t at = pos_;
    // The first "}}" after the "{{" closes the directive, so the inner text cannot contain "}}".
    size_t close = src_.find("}}", pos_ + 2);
    if (close == std::string_view::npos) return fail(error(at, "unclosed {{"));
    std::string_view inner = src_.substr(pos_ + 2, close - pos_ - 2);
    pos_ = close + 2;
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    Directive d{"", inner, at};
    if (inner.starts_with('#') || inner.starts_with('/') || inner == "else") {
      // The keyword runs up to the first space; "#each  items" gives "#each" and, once leading
      // spaces are trimmed, "items".
      size_t space = inner.find(' ');
      d.keyword = inner.substr(0, space);
      d.name = space == std::string_view::npos ? std::string_view() : inner.substr(space + 1);
      while (!d.name.empty() && d.name.front() == ' ') d.name.remove_prefix(1);
      bool named = d.keyword == "#if" || d.keyword == "#each";
      bool bare = d.keyword == "else" || d.keyword == "/if" || d.keyword == "/each";
      if (!named && !bare) return fail(error(at, fmt::format("unknown directive {{{{{}}}}}", inner)));
      if (named && !validIdentifier(d.name)) return fail(error(at, "invalid name in {{" + std::string(inner) + "}}"));
      if (bare && !d.name.empty()) return fail(error(at, "unexpected text in {{" + std::string(inner) + "}}"));
      return d;
    }
    // A plain value must be a bare identifier, so "{{ a.b }}" is refused.
    if (!validIdentifier(inner)) return fail(error(at, "invalid name in {{" + std::string(inner) + "}}"));
    return d;
  }

  // Values may stand only in text or in quoted attribute values. Unquoted values, tag internals,
  // comments and declarations are refused because step cannot tell where such a value would end.
  Result<EscapeMode> valueMode(const Directive& d) {
    switch (ctx_.state) {
      case HtmlState::text:
        return EscapeMode::html;
      case HtmlState::valueDouble:
      case HtmlState::valueSingle: {
        if (refusedAttribute(ctx_.attr)) {
          return fail(error(d.at, "no value may stand in the attribute " + ctx_.attr));
        }
        switch (ctx_.url) {
          case UrlPart::none: return EscapeMode::html;
          // The first value at a URL start gets scheme filtering, and the context moves to path,
          // so in href="{{a}}{{b}}" b is escaped as a path.
          case UrlPart::start: ctx_.url = UrlPart::path; return EscapeMode::urlStart;
          case UrlPart::path: return EscapeMode::urlPath;
          case UrlPart::query: return EscapeMode::urlQuery;
        }
        return EscapeMode::html;
      }
      default:
        return fail(error(d.at, "a value may stand only in text or in a quoted attribute value"));
    }
  }

  Result<Node> parseBlock(const Directive& open) {
    std::string_view closeWord = open.keyword == "#if" ? "/if" : "/each";
    Node block{open.keyword == "#if" ? Node::Kind::ifBlock : Node::Kind::eachBlock, std::string(open.name)};
    // The context before the body is kept so the else branch can start from the same place.
    Context before = ctx_;
    Directive end;
    if (auto st = parseList(block.body, end); !st) return fail(st.error());
    Context afterBody = ctx_;
    bool loop = block.k == Node::Kind::eachBlock;
    if (end.keyword == "else") {
      ctx_ = before;
      if (auto st = parseList(block.otherwise, end); !st) return fail(st.error());
      // Both branches must end alike, because rendering takes only one of them.
      if (!sameContext(ctx_, afterBody)) return fail(error(end.at, "the branches end in different markup contexts"));
    } else if (!loop && !sameContext(afterBody, before)) {
      return fail(error(end.at, "the block changes the markup context"));
    }
    // A loop body must also leave the context unchanged, since it may run any number of times,
    // zero included.
    if (loop && !sameContext(afterBody, before)) return fail(error(end.at, "the repeated block changes the markup context"));
    // This also catches a mismatched close such as {{#if a}}...{{/each}} and a source that ends
    // before the close.
    if (end.keyword != closeWord) {
      return fail(error(end.at, fmt::format("{{{{{} {}}}}} is not closed by {{{{{}}}}}", open.keyword, open.name, closeWord)));
    }
    return block;
  }

  // src_ is a view, so the source must outlive the Parser; ctx_ is shared by every nested
  // parseList call.
  std::string_view src_;
  size_t pos_ = 0;
  Context ctx_;
};

using Scopes = std::vector<const TemplateData*>;

const TemplateValue* lookup(const Scopes& s, std::string_view name) {
  // The innermost scope is searched first, so a loop item's field shadows an outer one of the same
  // name while other outer names stay visible.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    auto found = (*it)->fields.find(name);
    if (found != (*it)->fields.end()) return &found->second;
  }
  return nullptr;
}

bool truth(const TemplateValue& v) {
  struct Visitor {
    // An empty string, false, 0 and an empty list are false; every other value is true.
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t n) const { return n != 0; }
    bool operator()(const std::vector<TemplateData>& l) const { return !l.empty(); }
  };
  return std::visit(Visitor{}, v.value);
}

Status renderNodes(const std::vector<Node>& nodes, Scopes& s, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.k) {
      case Node::Kind::text:
        out += n.text;
        break;
      case Node::Kind::value: {
        const TemplateValue* v = lookup(s, n.text);
        if (v == nullptr) return fail("no value named " + n.text);
        std::string text;
        if (auto* str = std::get_if<std::string>(&v->value)) {
          text = *str;
        } else if (auto* b = std::get_if<bool>(&v->value)) {
          text = *b ? "true" : "false";
        } else if (auto* i = std::get_if<int64_t>(&v->value)) {
          text = std::to_string(*i);
        } else {
          // Only strings, booleans and integers can be printed.
          return fail("the list " + n.text + " cannot be printed");
        }
        switch (n.mode) {
          case EscapeMode::html: out += htmlEscape(text); break;
          // The scheme is filtered first, then characters are percent-normalized, and the result
          // is HTML-escaped for the attribute.
          case EscapeMode::urlStart: out += htmlEscape(normalizeURL(filterURL(text))); break;
          case EscapeMode::urlPath: out += htmlEscape(normalizeURL(text)); break;
          case EscapeMode::urlQuery: out += htmlEscape(queryEscape(text)); break;
        }
        break;
      }
      case Node::Kind::ifBlock: {
        const TemplateValue* v = lookup(s, n.text);
        // A missing name is an error, not false.
        if (v == nullptr) return fail("no value named " + n.text);
        if (auto st = renderNodes(truth(*v) ? n.body : n.otherwise, s, out); !st) return st;
        break;
      }
      case Node::Kind::eachBlock: {
        const TemplateValue* v = lookup(s, n.text);
        if (v == nullptr) return fail("no value named " + n.text);
        auto* items = std::get_if<std::vector<TemplateData>>(&v->value);
        if (items == nullptr) return fail(n.text + " is not a list");
        // An empty list renders the else branch.
        if (items->empty()) {
          if (auto st = renderNodes(n.otherwise, s, out); !st) return st;
          break;
        }
        for (const TemplateData& item : *items) {
          s.push_back(&item);
          auto st = renderNodes(n.body, s, out);
          // The scope is popped before the status is checked, so the stack is restored even on
          // failure.
          s.pop_back();
          if (!st) return st;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<HtmlTemplate> HtmlTemplate::parse(std::string_view source) {
  Parser p(source);
  auto nodes = std::make_shared<std::vector<Node>>();
  Directive end;
  if (auto st = p.parseList(*nodes, end); !st) return fail(st.error());
  // An else or closing directive with no open block.
  if (!end.keyword.empty()) {
    return fail(fmt::format("template at byte {}: unexpected {{{{{}}}}}", end.at, end.keyword));
  }
  if (auto st = p.finish(); !st) return fail(st.error());
  HtmlTemplate t;
  t.nodes_ = std::move(nodes);
  return t;
}

Status HtmlTemplate::render(const TemplateData& data, std::string& out) const {
  Scopes s{&data};
  // Output is appended to out as it is made, so after a failure out may hold a partial rendering.
  if (auto st = renderNodes(*nodes_, s, out); !st) return fail(Error::context(st.error(), "render"));
  return {};
}

// Letters, digits and the listed URL characters are kept, as is a '%' followed by two hex digits;
// every other byte becomes %XX. For example, "a b" gives "a%20b" and "100%" gives "100%25".
std::string normalizeURL(std::string_view s) {
  static constexpr std::string_view kKept = "-._~!#$&*+,/:;=?@[]";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlnum(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string filterURL(std::string_view s) {
  size_t end = s.find_first_of(":/?#");
  // Text counts as having a scheme only when a ':' comes before any '/', '?' or '#'; "/a:b" and
  // "x?y:z" are kept as they are.
  if (end == std::string_view::npos || s[end] != ':') return std::string(s);
  std::string scheme;
  for (char c : s.substr(0, end)) scheme += lowerAscii(c);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(s);
  // Any other scheme is replaced by a fixed fragment.
  return "#ZgotmplZ";
}

}  // namespace mossdrop
