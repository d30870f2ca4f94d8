// The one JSON writer of the sync protocol and of every other document the
// program sends or stores as JSON. Documents are built as Boost.JSON values:
// records as objects whose keys stay in the order they were added, maps
// through jsonMap, whose keys go in ascending byte order. The written text
// is compact, with "<", ">" and "&" escaped as \u003c, \u003e and \u0026 so
// that no document can be read as markup, and with every byte that is not
// part of well-formed UTF-8 written as \ufffd, so that the document is
// always valid JSON.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mossdrop {

enum class JsonEnding { none, lineFeed };

// The text of v; with JsonEnding::lineFeed followed by one line feed.
std::string writeJson(const boost::json::value& v, JsonEnding ending = JsonEnding::none);

// The object o with its keys in ascending byte order: for maps that were
// built in another order.
boost::json::object sortedKeys(const boost::json::object& o);

// A JSON map of a std::map with string keys: the keys in ascending byte
// order, each value made by toValue.
template <class V, class ToValue>
boost::json::object jsonMap(const std::map<std::string, V>& m, ToValue toValue) {
  // std::string orders by char_traits<char>, which compares bytes as
  // unsigned char: the map's own order is byte order.
  boost::json::object o;
  o.reserve(m.size());
  for (const auto& [key, value] : m) o.emplace(key, toValue(value));
  return o;
}
template <class V>
boost::json::object jsonMap(const std::map<std::string, V>& m) {
  return jsonMap(m, [](const V& v) { return boost::json::value(v); });
}

}  // namespace mossdrop
