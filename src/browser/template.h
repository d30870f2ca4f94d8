// A small HTML template engine with contextual escaping.
//
// Syntax:
//   {{Name}}                         the value of Name
//   {{#if Name}} ... {{else}} ... {{/if}}
//   {{#each Name}} ... {{else}} ... {{/each}}   (else: the list is empty)
//
// Inside an "each" the fields of the current item are found first, then those
// of the enclosing data. A value is true when it is a true boolean, a
// non-empty text or list, or a non-zero number.
//
// Where a value stands decides how it is escaped; the place is worked out
// from the surrounding markup when the template is parsed:
//   - element text and ordinary quoted attribute values: HTML-escaped;
//   - a value that starts a URL attribute (href, src, action, ...): only
//     relative, http, https and mailto links pass (others become
//     "#ZgotmplZ"), characters that may not stand in a URL are percent-
//     encoded with existing escapes kept, then HTML-escaped;
//   - a value later in a URL attribute: percent-normalised in the path part,
//     query-component escaped after "?" or "#", then HTML-escaped.
// Values anywhere else (tag and attribute names, unquoted attributes, event
// handler and style attributes, comments) are refused when parsing. The
// content of <script> and <style> elements is copied unread: the page's
// script and style sheet are inlined there and never hold placeholders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace mossdrop {

struct TemplateData;

struct TemplateValue {
  std::variant<std::string, bool, int64_t, std::vector<TemplateData>> value;
};

// The named values of one rendering (or of one item of a list).
struct TemplateData {
  std::map<std::string, TemplateValue, std::less<>> fields;

  TemplateData& set(std::string name, std::string value);
  TemplateData& set(std::string name, const char* value) { return set(std::move(name), std::string(value)); }
  TemplateData& set(std::string name, bool value);
  TemplateData& set(std::string name, int64_t value);
  TemplateData& set(std::string name, std::vector<TemplateData> items);
};

// A parsed template; parse once, render from any number of threads.
class HtmlTemplate {
 public:
  struct Node;

  // Fails with the reason and the byte offset of the offending place.
  static Result<HtmlTemplate> parse(std::string_view source);

  // Appends the rendering to out. On failure (a missing value, a list used as
  // text) out holds what was rendered up to that point.
  Status render(const TemplateData& data, std::string& out) const;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// The escapers, usable on their own.
// htmlEscape (core/format.h) for HTML text and attribute values.
// Percent-encodes every byte that may not stand in a URL; keeps reserved and
// unreserved characters and existing %XX escapes.
std::string normalizeURL(std::string_view s);
// The URL itself when it is relative or its scheme is http, https or mailto
// (any case); otherwise "#ZgotmplZ".
std::string filterURL(std::string_view s);

}  // namespace mossdrop
