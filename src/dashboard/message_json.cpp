/*
 * Builds the live socket's message text with Boost.JSON. trafficSampleJson and directoryViewJson
 * each turn one value into an object. encodeDashboardMessage assembles the message object from the
 * type, time, targets, history and sample, writes it through writeJson, then splices in the folder
 * view's stored text by hand and ends the message with a line feed.
 */
#include "dashboard/message_json.h"

#include <boost/json/array.hpp>

#include "browser/entry_json.h"
#include "syncproto/json.h"

namespace mossdrop {

boost::json::object trafficSampleJson(const TrafficSample& s) {
  boost::json::object o;
  o.reserve(3);
  o["time"] = s.Time;
  o["upload"] = s.Upload;
  o["download"] = s.Download;
  return o;
}

boost::json::object directoryViewJson(const DirectoryView& v) {
  boost::json::array entries;
  entries.reserve(v.Entries.size());
  for (const EntryView& e : v.Entries) entries.emplace_back(entryViewJSON(e));
  boost::json::object o;
  // Four slots cover the three fixed members plus "error", which is added only when non-empty.
  o.reserve(4);
  o["path"] = v.Path;
  o["parentURL"] = v.ParentURL;
  o["entries"] = std::move(entries);
  if (!v.Error.empty()) o["error"] = v.Error;
  return o;
}

std::string encodeDashboardMessage(const DashboardMessage& m) {
  boost::json::array targets;
  // A null target list still yields "targets":[], as the unavailable-folder test case expects.
  if (m.Targets) {
    targets.reserve(m.Targets->size());
    for (const SyncTargetReport& t : *m.Targets) targets.emplace_back(syncTargetReportJson(t));
  }
  boost::json::object o;
  // Five slots cover every member written here; "files" never enters the object because it is
  // appended as text.
  o.reserve(5);
  o["type"] = m.Type;
  o["now"] = m.Now;
  o["targets"] = std::move(targets);
  if (m.History) {
    boost::json::array history;
    history.reserve(m.History->size());
    for (const TrafficSample& s : *m.History) history.emplace_back(trafficSampleJson(s));
    o["history"] = std::move(history);
  }
  if (m.Sample) o["sample"] = trafficSampleJson(*m.Sample);
  std::string text = writeJson(o);
  if (m.Files) {
    // The view's text was written once when it was stored; it goes in as
    // the last member, in place of the object's closing brace.
    text.pop_back();
    // For example, {"type":"update","now":8,"targets":[]} becomes
    // {"type":"update","now":8,"targets":[],"files":{...}}.
    text += ",\"files\":";
    text += m.Files->json;
    text += '}';
  }
  // The trailing line feed ends every message, with or without "files".
  text += '\n';
  return text;
}

}  // namespace mossdrop
