// The template renderer's escaping. Input: a value. Placed in element text,
// in quoted attributes and in every part of a URL attribute, the rendered
// value holds no markup: no "<", ">", quote or NUL, and "&" only as one of
// the escapes. In URL attributes it holds only characters that stand in a
// URL as they are, and a URL attribute that the value begins never gets a
// scheme other than http, https or mailto. The input is also parsed as a
// template of its own and rendered, which must not crash.

#include <array>

#include "browser/template.h"
#include "check.h"

namespace {

using namespace mossdrop;

struct Place {
  std::string_view before, after;
  bool url, urlStart;
};

constexpr std::array<Place, 9> kPlaces = {{
    {"<p>", "</p>", false, false},
    {"<title>", "</title>", false, false},
    {"<a title=\"", "\">x</a>", false, false},
    {"<a title='", "'>x</a>", false, false},
    {"<a href=\"", "\">x</a>", true, true},
    {"<img src='", "'>", true, true},
    {"<a href=\"/files/", "\">x</a>", true, false},
    {"<a href=\"/?path=", "&amp;x=1\">x</a>", true, false},
    {"<form action=\"/x#", "\"></form>", true, false},
}};

// The rendered value without its HTML escapes; fails on a "&" that begins
// none of them.
std::string unescape(std::string_view s, const std::string& what) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEscapes = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    bool known = false;
    for (const auto& [escape, c] : kEscapes) {
      if (s.substr(i).starts_with(escape)) {
        out += c;
        i += escape.size() - 1;
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known, what);
  }
  return out;
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void checkPlace(const Place& place, const std::string& value) {
  std::string source = std::string(place.before) + "{{V}}" + std::string(place.after);
  auto tmpl = HtmlTemplate::parse(source);
  FUZZ_CHECK(tmpl.has_value(), source);
  std::string out;
  FUZZ_CHECK(tmpl->render(TemplateData().set("V", value), out).has_value(), source);
  std::string what = source + " gives " + out;
  FUZZ_CHECK(out.starts_with(place.before) && out.ends_with(place.after), what);
  std::string_view rendered(out);
  rendered = rendered.substr(place.before.size(), rendered.size() - place.before.size() - place.after.size());
  FUZZ_CHECK(rendered.find_first_of(std::string_view("<>\"'\0", 5)) == std::string_view::npos, what);
  std::string plain = unescape(rendered, what);
  if (!place.url) return;
  for (unsigned char c : plain) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '\\' && c != '"' && c != '\'', what);
  if (!place.urlStart) return;
  // A scheme is what stands before the first ":" when nothing but scheme
  // characters precede it and the first of them is a letter.
  size_t colon = plain.find(':');
  if (colon == std::string::npos || colon == 0) return;
  std::string_view scheme(plain.data(), colon);
  bool isScheme = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  for (char c : scheme) isScheme = isScheme && schemeChar(c);
  if (!isScheme) return;
  std::string lower = lowerAscii(scheme);
  FUZZ_CHECK(lower == "http" || lower == "https" || lower == "mailto", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(fuzz::asText(data, size));
  for (const Place& place : kPlaces) checkPlace(place, value);

  if (auto tmpl = HtmlTemplate::parse(value)) {
    TemplateData item;
    item.set("Name", "<b>\"'&").set("URL", "javascript:alert(1)");
    TemplateData d;
    d.set("V", value).set("Name", "x").set("URL", "/a b?c=d#e").set("On", true).set("N", int64_t{3});
    d.set("Items", std::vector<TemplateData>{item, item});
    std::string out;
    (void)tmpl->render(d, out);
  }
  return 0;
}
