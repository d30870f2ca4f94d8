/*
 * Holds the header field list, percent-decoding, query parsing and lookup, the plain-text error
 * answer and the splitting of listen addresses. Headers keep their fields in a vector in insertion
 * order and search it linearly with ASCII case folding. parseQuery and Request::queryValue share
 * the same item splitting and pair decoding, but parseQuery fails on any bad item while queryValue
 * skips the bad ones.
 */
#include "http/http.h"

#include "core/unicode.h"

namespace mossdrop::http {

namespace {

// -1 marks a non-hex byte, so the caller can test both digits of an escape with one comparison.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A linear scan where the first match wins; the view points into the stored value and is valid
// only until the field list changes.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (asciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (asciiEqualFold(field.first, name)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  // Removing before adding moves the field to the end: setting "A" among A, B leaves the order B,
  // A.
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  if (fields_.empty()) fields_.reserve(8);  // one allocation for a usual header
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return asciiEqualFold(field.first, name); });
}

Result<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist, so a "%" or "%4" at the end of the text fails; "%41" gives 'A'.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The message quotes up to three bytes from the "%", for example "%zz" or the short "%4".
        std::string_view bad = s.substr(i, 3);
        return fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      // The decoded byte may be anything, NUL or "/" included: "%2F" gives "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// One "key=value" item of a query: both parts percent-decoded, or the error
// of the first malformed one.
Result<std::pair<std::string, std::string>> decodePair(std::string_view item) {
  // An item without "=" becomes the key with an empty value: "flag" gives ("flag", ""), since
  // substr with npos takes the whole item.
  size_t eq = item.find('=');
  auto key = percentDecode(item.substr(0, eq), true);
  if (!key) return fail(key.error());
  auto value = percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1), true);
  if (!value) return fail(value.error());
  return std::pair{std::move(*key), std::move(*value)};
}

// The "&"-separated items of a query, empty ones left out.
std::vector<std::string_view> queryItems(std::string_view raw) {
  std::vector<std::string_view> items;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // An "&" at the front means an empty item, which is skipped: "a=1&&b&" gives "a=1" and "b".
    if (amp != 0) items.push_back(raw.substr(0, amp));
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
  }
  return items;
}

}  // namespace

Result<QueryPairs> parseQuery(std::string_view raw) {
  QueryPairs pairs;
  for (std::string_view item : queryItems(raw)) {
    // A ";" is neither a separator nor part of a value here; it fails the whole query.
    if (item.find(';') != std::string_view::npos) return fail("invalid semicolon separator in query");
    auto pair = decodePair(item);
    if (!pair) return fail(pair.error());
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  // Pairs after a malformed one are still looked at: a bad escape in one
  // parameter does not hide the others.
  for (std::string_view item : queryItems(rawQuery)) {
    auto pair = decodePair(item);
    // The decoded key must equal name exactly, case included.
    if (pair && pair->first == name) return std::move(pair->second);
  }
  return std::nullopt;
}

// An absent parameter and one with an empty value both give "".
std::string Request::query(std::string_view name) const { return queryValue(name).value_or(""); }

asio::awaitable<void> plainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // A length set earlier for the handler's own body would not match this message.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  co_await w.write(body);
}

Result<HostPort> splitHostPort(std::string_view addr) {
  auto error = [&](std::string_view why) {
    return fail("address " + std::string(addr) + ": " + std::string(why));
  };
  // The last colon divides host and port, so "::1:80" leaves "::1" as host and fails with "too
  // many colons"; "host:" is accepted with an empty port.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return error("missing port in address");
  std::string_view host, port = addr.substr(colon + 1);
  // "[::1]:8080" has its "]" at 4 and its last colon at 5, giving host "::1" and port "8080";
  // "[::1]" has no port, and "[::1]:8:0" has a colon too many.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return error("missing ']' in address");
    if (close + 1 == addr.size()) return error("missing port in address");
    if (close + 1 != colon) return error(addr[close + 1] == ':' ? "too many colons in address"
                                                                 : "missing port in address");
    host = addr.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return error("unexpected '[' in address");
  } else {
    // ":8080" gives an empty host and port "8080".
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return error("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return error("unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return error("unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace mossdrop::http
