// The state file of a target: its baseline as one JSON object that maps
// each path to the digest both computers held after the last sync.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "target/plan.h"

namespace mossdrop {

// The baseline that a state file's text holds, or nothing unless the text
// is one JSON object whose values are all texts.
std::optional<SyncBaseline> parseSyncState(std::string_view text);

// The text of a state file that holds baseline: one compact JSON object,
// keys in byte order.
std::string syncStateJson(const SyncBaseline& baseline);

}  // namespace mossdrop
