/*
 * Reads multipart/form-data request bodies as a stream and parses the header parameter syntax they
 * use. parseMediaType splits a value such as a Content-Type or Content-Disposition into a
 * lower-cased type and parameters; multipartBoundary and PartHeaders build on it. MultipartParser
 * owns one fixed buffer: the caller fills the free space after the window, commits the byte count
 * and calls next. next moves through preamble, headers and body states and returns one event at a
 * time. Data events are views into the buffer, and space() moves unread bytes to the front, so a
 * view lasts only until the next call.
 */
#include "browser/multipart.h"

#include <cstring>

#include "core/format.h"

namespace mossdrop {

namespace {

// Boundaries are at most 70 characters (RFC 2046); some clients go a little
// further, so this allows more while keeping delimiters far below the
// buffer size.
constexpr size_t kMaxBoundary = 200;

// Only ASCII letters are folded, so bytes of multi-byte UTF-8 characters pass through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045 "tspecials": the characters that end a token.
bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Printable ASCII except space and the tspecials; control bytes and every byte from 0x7F up end a
// token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the longest run of token characters off the front of s; an empty result means s did not
// start with one and is left as it was.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// special character; before anything else it is kept, because some browsers
// send Windows paths ("C:\dir\name.txt") without escaping their backslashes.
bool consumeValue(std::string_view& s, std::string& out) {
  // Fails on empty input, a missing token, a line break inside quotes or an unclosed quote; s
  // moves past the value only on success.
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return false;
    out = token;
    return true;
  }
  out.clear();
  // Example: a quoted C:\dir\x.txt comes out unchanged, since 'd' and 'x' are not special, while a
  // backslash before a quote yields the quote.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

// Returns -1 for any character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "charset'language'percent-encoded" of RFC 2231, for UTF-8 and US-ASCII.
bool decodeExtended(std::string_view v, std::string& out) {
  // Example: "UTF-8''a%20b.txt" has an empty language and decodes to "a b.txt"; any other charset
  // returns false and leaves the plain parameter in place.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view encoded = v.substr(q2 + 1);
  out.clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // A '%' needs two characters after it; i + 2 >= size means at most one follows.
    if (i + 2 >= encoded.size()) return false;
    int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// A missing parameter returns an empty view, the same as an empty value.
std::string_view MediaType::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// A type without a slash, such as "form-data", is accepted; only an empty or all-space type fails
// with "no media type".
Result<MediaType> parseMediaType(std::string_view value) {
  MediaType out;
  std::string_view rest = trimLeft(value);
  size_t semi = rest.find(';');
  std::string_view type = trim(rest.substr(0, semi));
  if (type.empty()) return fail("mime: no media type");
  // True only when the whole string is one non-empty token.
  auto isToken = [](std::string_view s) { return !consumeToken(s).empty() && s.empty(); };
  size_t slash = type.find('/');
  if (!isToken(type.substr(0, slash))) return fail("mime: invalid media type");
  if (slash != std::string_view::npos && !isToken(type.substr(slash + 1))) {
    return fail("mime: expected token after slash");
  }
  out.type = lower(type);
  // rest keeps its ';' so each loop pass can require one before a parameter.
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);

  std::map<std::string, std::string, std::less<>> extended;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = lower(consumeToken(rest));
    if (key.empty()) return fail("mime: invalid media parameter");
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return fail("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    std::string v;
    if (!consumeValue(rest, v)) return fail("mime: invalid media parameter");
    // Extended "name*" values are stored apart and decoded after the loop, so they replace the
    // plain value whichever comes first.
    auto& target = key.ends_with('*') ? extended : out.params;
    // Repeating a name with the same value is accepted; a different value fails.
    if (auto it = target.find(key); it != target.end() && it->second != v) {
      return fail("mime: duplicate parameter name");
    }
    target[key] = std::move(v);
  }
  for (auto& [key, v] : extended) {
    std::string decoded;
    // The '*' is cut from the key; a value that does not decode is dropped.
    if (decodeExtended(v, decoded)) out.params[key.substr(0, key.size() - 1)] = std::move(decoded);
  }
  return out;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto media = parseMediaType(contentType);
  // A parse error and a different type get the same message.
  if (!media || media->type != "multipart/form-data") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  std::string_view boundary = media->param("boundary");
  if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
  // This keeps the delimiter at most 204 bytes ("\r\n--" plus 200), far below the buffer, so
  // classify can see what follows it.
  if (boundary.size() > kMaxBoundary) return fail("multipart boundary too long");
  return std::string(boundary);
}

// Example: "C:\dir\a.txt" loses "C:" and everything up to the last backslash, giving "a.txt";
// "dir/" gives "dir"; separators alone give "".
std::string fileNameElement(std::string_view sent) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!sent.empty() && separator(sent.back())) sent.remove_suffix(1);
  if (sent.size() >= 2 && sent[1] == ':') sent.remove_prefix(2);
  size_t last = sent.find_last_of("/\\");
  if (last != std::string_view::npos) sent.remove_prefix(last + 1);
  return std::string(sent);
}

// Case-insensitive ASCII match in order, so a repeated field returns its first value.
std::string_view PartHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string PartHeaders::formName() const {
  auto disposition = parseMediaType(get("Content-Disposition"));
  // Only a form-data disposition yields a name, while fileName accepts any disposition type.
  if (!disposition || disposition->type != "form-data") return "";
  return std::string(disposition->param("name"));
}

std::string PartHeaders::fileName() const {
  auto disposition = parseMediaType(get("Content-Disposition"));
  if (!disposition) return "";
  return std::string(disposition->param("filename"));
}

MultipartParser::MultipartParser(std::string boundary, size_t bufferSize)
    : dashBoundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      buf_(std::make_unique<char[]>(bufferSize)),
      cap_(bufferSize) {}

// Moves unread bytes to the front so all free space lies after end_; any data view handed out
// earlier no longer points at its bytes.
std::span<char> MultipartParser::space() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, cap_ - end_};
}

// Clamped so a count larger than the space given cannot move end_ past the buffer.
void MultipartParser::commit(size_t n) { end_ += std::min(n, cap_ - end_); }

void MultipartParser::endOfInput() { eof_ = true; }

MultipartParser::Event MultipartParser::failWith(std::string message) {
  state_ = State::failed;
  error_ = Error(std::move(message));
  return {Event::Kind::failed};
}

// What follows a boundary: "--" closes the form; optional spaces or tabs and
// a line break open the next part; anything else means the boundary text
// was part of the content. length is what to skip for "open".
MultipartParser::After MultipartParser::classify(std::string_view rest, size_t& length) const {
  // A full window means no more input can arrive to settle an undecided case.
  bool full = end_ - begin_ == cap_;
  // At end of input or with a full buffer, an undecided tail counts as content instead of waiting
  // forever.
  auto more = [&] { return eof_ || full ? After::notDelimiter : After::needMore; };
  if (rest.empty()) return more();
  // A single '-' might still become "--", so it waits for the second byte.
  if (rest.front() == '-') {
    if (rest.size() < 2) return more();
    return rest[1] == '-' ? After::close : After::notDelimiter;
  }
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i == rest.size()) return more();
  // A bare "\n" is accepted as well as "\r\n"; example: " \t\r\n" after the boundary gives i = 2
  // and length 4.
  if (rest[i] == '\n') {
    length = i + 1;
    return After::open;
  }
  if (rest[i] != '\r') return After::notDelimiter;
  if (i + 1 == rest.size()) return more();
  if (rest[i + 1] != '\n') return After::notDelimiter;
  length = i + 2;
  return After::open;
}

// Resets the header state for a new part unless the closing delimiter ended the form.
MultipartParser::Event MultipartParser::endPart(After what) {
  if (what == After::close) {
    state_ = State::done;
  } else {
    state_ = State::headers;
    headers_.fields.clear();
    headerBytes_ = 0;
  }
  return {Event::Kind::partEnd};
}

MultipartParser::Event MultipartParser::next() {
  using Kind = Event::Kind;
  // The loop repeats only when a state finishes without an event, such as after a header line or
  // the first boundary line.
  for (;;) {
    switch (state_) {
      case State::failed:
        return {Kind::failed};
      case State::done:
        return {Kind::done};

      case State::preamble: {
        std::string_view w = window();
        size_t p = w.find(dashBoundary_);
        size_t skip = 0;
        After what = After::notDelimiter;
        while (p != std::string_view::npos) {
          // The boundary counts only at the start of a line; lineStart_ holds whether the byte
          // before the window, already consumed, ended a line.
          bool atLine = p == 0 ? lineStart_ : w[p - 1] == '\n';
          if (atLine) {
            what = classify(w.substr(p + dashBoundary_.size()), skip);
            if (what != After::notDelimiter) break;
          }
          p = w.find(dashBoundary_, p + 1);
        }
        if (p == std::string_view::npos) {
          if (eof_) return failWith("unexpected EOF");
          // Keep a tail that may be the start of the boundary line.
          size_t keep = std::min(w.size(), dashBoundary_.size());
          size_t drop = w.size() - keep;
          // Read before consume, since that byte leaves the window.
          if (drop > 0) lineStart_ = w[drop - 1] == '\n';
          consume(drop);
          return {Kind::needInput};
        }
        if (p > 0) {
          // With p > 0 the match was accepted only because w[p - 1] is '\n'.
          lineStart_ = true;
          consume(p);
        }
        if (what == After::needMore) return {Kind::needInput};
        if (what == After::close) {
          state_ = State::done;
          return {Kind::done};
        }
        // The first boundary line tells which line break the body uses.
        std::string_view afterBoundary = window().substr(dashBoundary_.size(), skip);
        bool crlf = afterBoundary.ends_with("\r\n");
        delimiter_ = (crlf ? "\r\n" : "\n") + dashBoundary_;
        consume(dashBoundary_.size() + skip);
        state_ = State::headers;
        headers_.fields.clear();
        headerBytes_ = 0;
        continue;
      }

      case State::headers: {
        std::string_view w = window();
        size_t nl = w.find('\n');
        if (nl == std::string_view::npos) {
          if (eof_) return failWith("unexpected EOF");
          // A header line must fit the buffer whole; a window this size means begin_ is 0 and no
          // space is left.
          if (w.size() == cap_) return failWith("multipart: header line too long");
          return {Kind::needInput};
        }
        std::string_view line = w.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        consume(nl + 1);
        headerBytes_ += nl + 1;
        // The limit counts every line of one part's header, line breaks and the final blank line
        // included.
        if (headerBytes_ > kHeaderLimit) return failWith("multipart: part header too large");
        if (line.empty()) {
          state_ = State::body;
          bodyStart_ = true;
          return {Kind::partBegin};
        }
        // A line opening with a space or tab continues the previous field, joined by one space;
        // with no previous field it is parsed as a new field.
        if ((line.front() == ' ' || line.front() == '\t') && !headers_.fields.empty()) {
          headers_.fields.back().second += ' ';
          headers_.fields.back().second += trim(line);
          continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          return failWith("multipart: malformed header line " + quote(line));
        }
        headers_.fields.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        continue;
      }

      case State::body: {
        std::string_view w = window();
        size_t skip = 0;
        After what = After::notDelimiter;
        // At the very start of a body the delimiter's leading line break may be missing, so the
        // bare dash boundary is tried first.
        if (bodyStart_) {
          // Some clients end an empty part's header with the boundary line
          // itself, without a line break of its own.
          if (w.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(w) && !eof_) {
            return {Kind::needInput};
          }
          if (w.starts_with(dashBoundary_)) {
            what = classify(w.substr(dashBoundary_.size()), skip);
            if (what == After::needMore) return {Kind::needInput};
            if (what != After::notDelimiter) {
              // After "--" only those two bytes are consumed; anything after the close stays
              // unread because the parser is done.
              consume(dashBoundary_.size() + (what == After::close ? 2 : skip));
              return endPart(what);
            }
          }
        }
        size_t p = w.find(delimiter_);
        while (p != std::string_view::npos) {
          what = classify(w.substr(p + delimiter_.size()), skip);
          if (what != After::notDelimiter) break;
          p = w.find(delimiter_, p + 1);
        }
        if (p == std::string_view::npos) {
          // Everything but a tail that may begin a delimiter is content.
          size_t keep = std::min(w.size(), delimiter_.size() - 1);
          size_t safe = w.size() - keep;
          if (safe > 0) {
            consume(safe);
            bodyStart_ = false;
            return {Kind::data, w.substr(0, safe)};
          }
          // Nothing can be handed out, and at end of input the missing delimiter is an error.
          if (eof_) return failWith("unexpected EOF");
          return {Kind::needInput};
        }
        // Content before the delimiter goes out first; the next call finds the delimiter at offset
        // 0.
        if (p > 0) {
          consume(p);
          bodyStart_ = false;
          return {Kind::data, w.substr(0, p)};
        }
        // The delimiter sits at the front, but what follows it is not in the buffer yet.
        if (what == After::needMore) return {Kind::needInput};
        consume(delimiter_.size() + (what == After::close ? 2 : skip));
        return endPart(what);
      }
    }
  }
}

}  // namespace mossdrop
