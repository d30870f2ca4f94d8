// The JSON forms of the live socket's messages. Each message is one compact
// JSON object followed by a line feed, written by the program's one JSON
// writer ("<", ">" and "&" in strings as \u003c, \u003e and \u0026).
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "dashboard/dashboard.h"

namespace mossdrop {

// "time", "upload", "download".
boost::json::object trafficSampleJson(const TrafficSample& s);
// "path", "parentURL", "entries" (always an array), then "error" only when
// there is one.
boost::json::object directoryViewJson(const DirectoryView& v);
// The text of a message: "type", "now", "targets" (always an array), then
// "history", "sample" and "files", each only when present; the folder view
// is the stored view's own JSON text.
std::string encodeDashboardMessage(const DashboardMessage& m);

}  // namespace mossdrop
