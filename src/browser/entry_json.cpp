/*
 * Copies each EntryView field into a JSON object, one camel-case key per field.
 */
#include "browser/entry_json.h"

namespace mossdrop {

boost::json::object entryViewJSON(const EntryView& e) {
  boost::json::object o;
  o["name"] = e.Name;
  o["url"] = e.URL;
  o["size"] = e.Size;
  o["modified"] = e.Modified;
  o["isDir"] = e.IsDir;
  o["modTime"] = e.ModTime;
  o["bytes"] = e.Bytes;
  return o;
}

}  // namespace mossdrop
