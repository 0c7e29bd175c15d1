#include "app/cycle.hpp"

#include "websocket/link.hpp"
#include "websocket/open.hpp"

namespace pc {

Result<URL> composeConnectionURL(const Settings& settings) {
    auto u = parseURL(settings.serverURL);
    if (!u) return u;
    Query query = parseQuery(u->rawQuery);
    auto set = [&](std::string_view key, std::string_view value) {
        query[std::string(key)] = {std::string(value)};
    };
    if (!settings.restaurantID.empty()) set("restaurant_id", settings.restaurantID);
    if (!settings.branchID.empty()) set("branch_id", settings.branchID);
    set("printer_id", settings.printerID);
    // A branch API key, when given, takes the place of the token.
    if (!settings.apiKey.empty())
        set(apiKeyKey, settings.apiKey);
    else
        set(tokenKey, settings.token);
    u->rawQuery = encodeQuery(query);
    return u;
}

Status connectAndRead(const Settings& settings, const Waiter& waiter, Logger& logger,
                      LinkReport& report) {
    auto u = composeConnectionURL(settings);
    if (!u) return std::unexpected(std::move(u.error()));

    auto link = openLink(*u, handshakeTimeLimit, waiter);
    if (!link) {
        // An open the stop ended ends the run as a stop does while reading: no error.
        if (link.error().is(ErrorKind::stopped)) return {};
        return std::unexpected(std::move(link.error()));
    }
    // The Link closes its transport on every way out, the destructor included. An open that
    // completed as the stop came is not reported: the run ends as if the stop had cut it short.
    if (waiter.stopRequested()) return {};

    const std::string prefix = "[" + settings.clientName + "] ";
    const std::string shownURL = redactedURL(*u);
    logger.log(Priority::info, {prefix, "connected to ", shownURL});
    report.connected(shownURL);

    LogLine messageLine = logger.line(Priority::info, prefix + "message: ");
    for (;;) {
        if (waiter.stopRequested()) {
            link->close();
            return {};
        }
        auto message = link->read();
        if (!message) {
            link->close();
            if (message.error().is(ErrorKind::stopped)) return {};
            return std::unexpected(std::move(message.error()));
        }
        logger.log(messageLine, message->payload);
        report.message();
    }
}

}  // namespace pc
