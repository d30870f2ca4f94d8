// The reporter: five times a second it samples the peer's progress tracker,
// computes the transfer rates over the real time since the last sample,
// logs an activity line at most every 2 seconds, and posts the report to
// the main computer under a random target ID drawn once per process.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "target/peer.h"

namespace mossdrop {

inline constexpr std::chrono::milliseconds kReportPeriod{200};
inline constexpr std::chrono::seconds kActivityLogPeriod{2};

// 64 lower-case hexadecimal digits from the random source.
std::string newTargetID();

// The reporter loop; runs until the runtime stops. A tick that falls due
// while a report is being posted is skipped, not made up.
boost::asio::awaitable<void> monitor(SyncPeer& peer);

// Starts monitor on the peer's runtime.
void startMonitor(SyncPeer& peer);

}  // namespace mossdrop
