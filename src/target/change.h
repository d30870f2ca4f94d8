// One planned change of a sync cycle: made by planning, carried out by
// applying, counted by the progress tracker.
#pragma once

#include <string>

namespace mossdrop {

struct SyncChange {
  std::string name;    // "/"-separated path relative to the folder
  std::string local;   // the target's digest; "" when the target has no file
  std::string remote;  // the main computer's digest; "" when it has none
  bool toMain = false;    // the target's version goes to the main computer
  bool conflict = false;  // both computers changed the file (never with toMain)

  // The digest the path has on both computers once the change is applied;
  // "" for a deletion.
  const std::string& result() const { return toMain ? local : remote; }

  bool operator==(const SyncChange&) const = default;
};

}  // namespace mossdrop
