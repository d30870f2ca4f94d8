#include "browser/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/paths.h"

namespace mossdrop {

templateData& templateData::set(std::string name, std::string value) {
  fields[std::move(name)] = templateValue{std::move(value)};
  return *this;
}
templateData& templateData::set(std::string name, bool value) {
  fields[std::move(name)] = templateValue{value};
  return *this;
}
templateData& templateData::set(std::string name, int64_t value) {
  fields[std::move(name)] = templateValue{value};
  return *this;
}
templateData& templateData::set(std::string name, std::vector<templateData> items) {
  fields[std::move(name)] = templateValue{std::move(items)};
  return *this;
}

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// How a value is escaped, decided by its place in the markup.
enum class escapeMode { html, urlStart, urlPath, urlQuery };

enum class htmlState {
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

enum class urlPart { none, start, path, query };

// The markup context at one place of the template.
struct context {
  htmlState state = htmlState::text;
  std::string tag;   // lower-case name of the tag being read or last opened
  bool endTag = false;
  std::string attr;  // lower-case name of the attribute being read
  urlPart url = urlPart::none;

};

// Two contexts are the same place for the escaping: in element text the
// last tag name does not matter.
bool sameContext(const context& a, const context& b) {
  if (a.state != b.state) return false;
  if (a.state == htmlState::text) return true;
  return a.tag == b.tag && a.endTag == b.endTag && a.attr == b.attr && a.url == b.url;
}

bool urlAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "href", "src",        "action", "formaction", "cite",     "poster",   "data",
      "background", "longdesc", "usemap", "codebase",   "manifest", "xlink:href"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Attributes whose values are script, style or URL lists: no value may
// stand in them.
bool refusedAttribute(std::string_view name) {
  return name.starts_with("on") || name == "style" || name == "srcset";
}

void finishTag(context& c) {
  bool raw = !c.endTag && (c.tag == "script" || c.tag == "style");
  c.state = raw ? htmlState::rawText : htmlState::text;
  c.attr.clear();
  c.url = urlPart::none;
}

// Advances the context over the character at s[i]; returns how many
// characters were consumed (more than one for "<!--", "-->" and "</").
size_t step(context& c, std::string_view s, size_t i) {
  char ch = s[i];
  switch (c.state) {
    case htmlState::text:
      if (ch != '<' || i + 1 >= s.size()) return 1;
      if (s.substr(i).starts_with("<!--")) {
        c.state = htmlState::comment;
        return 4;
      }
      if (s[i + 1] == '!' || s[i + 1] == '?') {
        c.state = htmlState::declaration;
        return 2;
      }
      // A placeholder right after "<" or "</" would name the tag.
      if (s[i + 1] == '/' && i + 2 < s.size() && (isAlnum(s[i + 2]) || s[i + 2] == '{')) {
        c = context{htmlState::tagName, "", true};
        return 2;
      }
      if (isAlnum(s[i + 1]) || s[i + 1] == '{') {
        c = context{htmlState::tagName, "", false};
        return 1;
      }
      return 1;
    case htmlState::tagName:
      if (isSpace(ch) || ch == '/') {
        c.state = htmlState::tag;
      } else if (ch == '>') {
        finishTag(c);
      } else {
        c.tag += lowerAscii(ch);
      }
      return 1;
    case htmlState::tag:
    case htmlState::afterAttrName:
      if (isSpace(ch) || ch == '/') {
        if (ch == '/') c.state = htmlState::tag;
      } else if (ch == '>') {
        finishTag(c);
      } else if (ch == '=' && c.state == htmlState::afterAttrName) {
        c.state = htmlState::beforeValue;
      } else {
        c.state = htmlState::attrName;
        c.attr = std::string(1, lowerAscii(ch));
      }
      return 1;
    case htmlState::attrName:
      if (isSpace(ch)) {
        c.state = htmlState::afterAttrName;
      } else if (ch == '=') {
        c.state = htmlState::beforeValue;
      } else if (ch == '>') {
        finishTag(c);
      } else if (ch == '/') {
        c.state = htmlState::tag;
      } else {
        c.attr += lowerAscii(ch);
      }
      return 1;
    case htmlState::beforeValue:
      if (isSpace(ch)) return 1;
      if (ch == '>') {
        finishTag(c);
        return 1;
      }
      c.url = urlAttribute(c.attr) ? urlPart::start : urlPart::none;
      if (ch == '"' || ch == '\'') {
        c.state = ch == '"' ? htmlState::valueDouble : htmlState::valueSingle;
        return 1;
      }
      c.state = htmlState::valueUnquoted;
      return 1;
    case htmlState::valueDouble:
    case htmlState::valueSingle:
      if (ch == (c.state == htmlState::valueDouble ? '"' : '\'')) {
        c.state = htmlState::tag;
        c.url = urlPart::none;
      } else if (c.url != urlPart::none) {
        if (ch == '?' || ch == '#') {
          c.url = urlPart::query;
        } else if (c.url == urlPart::start) {
          c.url = urlPart::path;
        }
      }
      return 1;
    case htmlState::valueUnquoted:
      if (isSpace(ch)) {
        c.state = htmlState::tag;
        c.url = urlPart::none;
      } else if (ch == '>') {
        finishTag(c);
      }
      return 1;
    case htmlState::rawText:
      // The caller skips raw text in one go; reaching here means the close
      // tag starts at i.
      c.state = htmlState::text;
      return 0;
    case htmlState::comment:
      if (s.substr(i).starts_with("-->")) {
        c.state = htmlState::text;
        return 3;
      }
      return 1;
    case htmlState::declaration:
      if (ch == '>') c.state = htmlState::text;
      return 1;
  }
  return 1;
}

bool validIdentifier(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

}  // namespace

struct htmlTemplate::node {
  enum class kind { text, value, ifBlock, eachBlock } k = kind::text;
  std::string text;  // literal text, or the value's name
  escapeMode mode = escapeMode::html;
  std::vector<node> body, otherwise;
};

namespace {

using node = htmlTemplate::node;

struct directive {
  std::string_view keyword;  // "", "#if", "#each", "else", "/if", "/each"
  std::string_view name;
  size_t at = 0;
};

class parser {
 public:
  explicit parser(std::string_view src) : src_(src) {}

  // Parses nodes until a directive that is not a value or an opening one;
  // that directive is returned in end (keyword "" at the end of the source).
  Status parseList(std::vector<node>& out, directive& end) {
    std::string literal;
    auto flush = [&] {
      if (literal.empty()) return;
      out.push_back(node{node::kind::text, std::move(literal)});
      literal.clear();
    };
    while (pos_ < src_.size()) {
      if (ctx_.state == htmlState::rawText) {
        size_t close = findClose(ctx_.tag);
        literal.append(src_.substr(pos_, close - pos_));
        pos_ = close;
        ctx_.state = htmlState::text;
        continue;
      }
      bool directivesAllowed = ctx_.state != htmlState::comment && ctx_.state != htmlState::declaration;
      if (directivesAllowed && src_.substr(pos_).starts_with("{{")) {
        auto d = readDirective();
        if (!d) return fail(d.error());
        if (d->keyword.empty()) {
          flush();
          auto mode = valueMode(*d);
          if (!mode) return fail(mode.error());
          out.push_back(node{node::kind::value, std::string(d->name), *mode});
          continue;
        }
        dropStandaloneLine(*d, literal);
        if (d->keyword == "#if" || d->keyword == "#each") {
          flush();
          auto block = parseBlock(*d);
          if (!block) return fail(block.error());
          out.push_back(std::move(*block));
          continue;
        }
        flush();
        end = *d;
        return {};
      }
      size_t n = step(ctx_, src_, pos_);
      literal.append(src_.substr(pos_, n));
      pos_ += n;
    }
    flush();
    end = directive{"", "", pos_};
    return {};
  }

  Status finish() {
    if (ctx_.state != htmlState::text) return fail("template ends inside a tag, comment or element");
    return {};
  }

 private:
  Error error(size_t at, std::string_view why) const { return Error(fmt::format("template at byte {}: {}", at, why)); }

  // A block directive alone on its line takes the whole line with it, so
  // that the output has no blank lines where the template has directives.
  void dropStandaloneLine(const directive& d, std::string& literal) {
    size_t lineStart = d.at;
    while (lineStart > 0 && src_[lineStart - 1] != '\n') --lineStart;
    std::string_view indent = src_.substr(lineStart, d.at - lineStart);
    if (indent.find_first_not_of(" \t") != std::string_view::npos || !literal.ends_with(indent)) return;
    std::string_view rest = src_.substr(pos_);
    size_t eol = rest.starts_with("\r\n") ? 2 : rest.starts_with('\n') ? 1 : rest.empty() ? 0 : std::string_view::npos;
    if (eol == std::string_view::npos) return;
    literal.resize(literal.size() - indent.size());
    pos_ += eol;
  }

  size_t findClose(std::string_view tag) const {
    for (size_t i = pos_; i < src_.size(); ++i) {
      if (src_[i] == '<' && i + 1 < src_.size() && src_[i + 1] == '/' && startsWithFold(src_.substr(i + 2), tag)) {
        return i;
      }
    }
    return src_.size();
  }

  Result<directive> readDirective() {
    size_t at = pos_;
    size_t close = src_.find("}}", pos_ + 2);
    if (close == std::string_view::npos) return fail(error(at, "unclosed {{"));
    std::string_view inner = src_.substr(pos_ + 2, close - pos_ - 2);
    pos_ = close + 2;
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    directive d{"", inner, at};
    if (inner.starts_with('#') || inner.starts_with('/') || inner == "else") {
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
    if (!validIdentifier(inner)) return fail(error(at, "invalid name in {{" + std::string(inner) + "}}"));
    return d;
  }

  Result<escapeMode> valueMode(const directive& d) {
    switch (ctx_.state) {
      case htmlState::text:
        return escapeMode::html;
      case htmlState::valueDouble:
      case htmlState::valueSingle: {
        if (refusedAttribute(ctx_.attr)) {
          return fail(error(d.at, "no value may stand in the attribute " + ctx_.attr));
        }
        switch (ctx_.url) {
          case urlPart::none: return escapeMode::html;
          case urlPart::start: ctx_.url = urlPart::path; return escapeMode::urlStart;
          case urlPart::path: return escapeMode::urlPath;
          case urlPart::query: return escapeMode::urlQuery;
        }
        return escapeMode::html;
      }
      default:
        return fail(error(d.at, "a value may stand only in text or in a quoted attribute value"));
    }
  }

  Result<node> parseBlock(const directive& open) {
    std::string_view closeWord = open.keyword == "#if" ? "/if" : "/each";
    node block{open.keyword == "#if" ? node::kind::ifBlock : node::kind::eachBlock, std::string(open.name)};
    context before = ctx_;
    directive end;
    if (auto st = parseList(block.body, end); !st) return fail(st.error());
    context afterBody = ctx_;
    bool loop = block.k == node::kind::eachBlock;
    if (end.keyword == "else") {
      ctx_ = before;
      if (auto st = parseList(block.otherwise, end); !st) return fail(st.error());
      if (!sameContext(ctx_, afterBody)) return fail(error(end.at, "the branches end in different markup contexts"));
    } else if (!loop && !sameContext(afterBody, before)) {
      return fail(error(end.at, "the block changes the markup context"));
    }
    if (loop && !sameContext(afterBody, before)) return fail(error(end.at, "the repeated block changes the markup context"));
    if (end.keyword != closeWord) {
      return fail(error(end.at, fmt::format("{{{{{} {}}}}} is not closed by {{{{{}}}}}", open.keyword, open.name, closeWord)));
    }
    return block;
  }

  std::string_view src_;
  size_t pos_ = 0;
  context ctx_;
};

using scopes = std::vector<const templateData*>;

const templateValue* lookup(const scopes& s, std::string_view name) {
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    auto found = (*it)->fields.find(name);
    if (found != (*it)->fields.end()) return &found->second;
  }
  return nullptr;
}

bool truth(const templateValue& v) {
  struct visitor {
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t n) const { return n != 0; }
    bool operator()(const std::vector<templateData>& l) const { return !l.empty(); }
  };
  return std::visit(visitor{}, v.value);
}

Status renderNodes(const std::vector<node>& nodes, scopes& s, std::string& out) {
  for (const node& n : nodes) {
    switch (n.k) {
      case node::kind::text:
        out += n.text;
        break;
      case node::kind::value: {
        const templateValue* v = lookup(s, n.text);
        if (v == nullptr) return fail("no value named " + n.text);
        std::string text;
        if (auto* str = std::get_if<std::string>(&v->value)) {
          text = *str;
        } else if (auto* b = std::get_if<bool>(&v->value)) {
          text = *b ? "true" : "false";
        } else if (auto* i = std::get_if<int64_t>(&v->value)) {
          text = std::to_string(*i);
        } else {
          return fail("the list " + n.text + " cannot be printed");
        }
        switch (n.mode) {
          case escapeMode::html: out += htmlEscape(text); break;
          case escapeMode::urlStart: out += htmlEscape(normalizeURL(filterURL(text))); break;
          case escapeMode::urlPath: out += htmlEscape(normalizeURL(text)); break;
          case escapeMode::urlQuery: out += htmlEscape(queryEscape(text)); break;
        }
        break;
      }
      case node::kind::ifBlock: {
        const templateValue* v = lookup(s, n.text);
        if (v == nullptr) return fail("no value named " + n.text);
        if (auto st = renderNodes(truth(*v) ? n.body : n.otherwise, s, out); !st) return st;
        break;
      }
      case node::kind::eachBlock: {
        const templateValue* v = lookup(s, n.text);
        if (v == nullptr) return fail("no value named " + n.text);
        auto* items = std::get_if<std::vector<templateData>>(&v->value);
        if (items == nullptr) return fail(n.text + " is not a list");
        if (items->empty()) {
          if (auto st = renderNodes(n.otherwise, s, out); !st) return st;
          break;
        }
        for (const templateData& item : *items) {
          s.push_back(&item);
          auto st = renderNodes(n.body, s, out);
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

Result<htmlTemplate> htmlTemplate::parse(std::string_view source) {
  parser p(source);
  auto nodes = std::make_shared<std::vector<node>>();
  directive end;
  if (auto st = p.parseList(*nodes, end); !st) return fail(st.error());
  if (!end.keyword.empty()) {
    return fail(fmt::format("template at byte {}: unexpected {{{{{}}}}}", end.at, end.keyword));
  }
  if (auto st = p.finish(); !st) return fail(st.error());
  htmlTemplate t;
  t.nodes_ = std::move(nodes);
  return t;
}

Status htmlTemplate::render(const templateData& data, std::string& out) const {
  scopes s{&data};
  if (auto st = renderNodes(*nodes_, s, out); !st) return fail(Error::context(st.error(), "render"));
  return {};
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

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
  if (end == std::string_view::npos || s[end] != ':') return std::string(s);
  std::string scheme;
  for (char c : s.substr(0, end)) scheme += lowerAscii(c);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(s);
  return "#ZgotmplZ";
}

}  // namespace mossdrop
