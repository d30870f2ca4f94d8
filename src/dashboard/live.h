// GET /live: the WebSocket over which the main computer pushes the
// dashboard to a page. The first message is a "snapshot" (history, targets
// and the listing of the folder the page shows), then an "update" follows
// each time the dashboard's signal fires: every 200 milliseconds, whenever
// a watched folder changes, and once after each answered ping. The channel
// is one-way: a data message from the page closes it with status 1008.
#pragma once

#include <string>

#include "dashboard/dashboard.h"
#include "http/http.h"
#include "http/runtime.h"

namespace mossdrop {

// How long one message may take to send, how often the page is pinged and
// how long its answer may take.
inline constexpr std::chrono::seconds kLiveWriteLimit{5};
inline constexpr std::chrono::seconds kLivePingPeriod{15};
inline constexpr std::chrono::seconds kLivePongLimit{5};

// The handler of "GET /live?path=P". A P that resolvePath refuses is
// answered 400 "invalid folder", a handshake from another site's page
// (its "Origin" names another host than "Host") 403; otherwise the
// connection shows the folder P (a folder that does not exist gets the
// unavailable view) until the page leaves, a write does not finish within 5
// seconds, a ping is not answered within 5 seconds, or the page sends data.
// dashboard and rt must outlive the handler's connections.
http::Handler liveHandler(http::Runtime& rt, Dashboard& dashboard);

}  // namespace mossdrop
