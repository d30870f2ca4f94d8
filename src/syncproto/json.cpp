#include "syncproto/json.h"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/unicode.h"

namespace mossdrop {

namespace {

// Boost.JSON writes the structure in ASCII and copies string bytes at or
// above 0x20 as they are (quotes, backslashes and control characters are
// escaped already). So every "<", ">", "&" and every byte at or above 0x80
// in its text lies inside a string, where the escapes below are valid.
std::string escapeSerialized(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
      ++i;
      continue;
    }
    size_t len = utf8Length(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string writeJson(const boost::json::value& v, JsonEnding ending) {
  std::string out = escapeSerialized(boost::json::serialize(v));
  if (ending == JsonEnding::lineFeed) out += '\n';
  return out;
}

boost::json::object sortedKeys(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> pairs;
  pairs.reserve(o.size());
  for (const auto& kv : o) pairs.push_back(&kv);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  boost::json::object out;
  out.reserve(pairs.size());
  for (const auto* kv : pairs) out[kv->key()] = kv->value();
  return out;
}

}  // namespace mossdrop
