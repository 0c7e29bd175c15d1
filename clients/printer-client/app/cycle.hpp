// One connection cycle: compose the connection URL, open the link, log what arrives.
#pragma once

#include <string_view>

#include "app/linkreport.hpp"
#include "app/log.hpp"
#include "app/settings.hpp"
#include "base/error.hpp"
#include "base/wait.hpp"
#include "http/url.hpp"

namespace pc {

// The server URL of `settings` with the device's identity in its query. Fails with the URL's
// parse error.
Result<URL> composeConnectionURL(const Settings& settings);

// Opens one link, logs "connected" and every message until the link fails (its error is
// returned) or the stop request of `waiter` is seen, in any phase of the open too (no error).
// Every wait goes through `waiter`. The link is closed on every way out. `report` hears of
// the open link and of each message.
Status connectAndRead(const Settings& settings, const Waiter& waiter, Logger& logger,
                      LinkReport& report = silentLinkReport());

}  // namespace pc
