// The JSON form of a listing row, as the live socket sends it.
#pragma once

#include <boost/json/object.hpp>

#include "browser/listing.h"

namespace mossdrop {

// All seven keys are always present: "name", "url", "size", "modified",
// "isDir", "modTime", "bytes".
boost::json::object entryViewJSON(const EntryView& e);

}  // namespace mossdrop
