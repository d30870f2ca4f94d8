// The sync key check that guards every sync route but the status listing.
#pragma once

#include <string_view>

#include "http/http.h"

namespace mossdrop {

// Wraps next: sets "Cache-Control: no-store" on every answer, the refusal
// included, and runs next only when "Authorization" is exactly "Bearer "
// and key (no trimming, no case folding; an absent header is empty);
// otherwise answers 401 "invalid sync key". The comparison takes the same
// time wherever the texts differ. Neither the key nor the header is logged.
http::Handler requireSyncKey(std::string_view key, http::Handler next);

}  // namespace mossdrop
