#include "app/cycle.hpp"

#include "websocket/link.hpp"
#include "websocket/open.hpp"

namespace pc {

Result<URL> composeConnectionURL(std::string_view serverURL, std::string_view token,
                                 std::string_view apiKey, std::string_view restaurantID,
                                 std::string_view branchID, std::string_view printerID) {
    auto u = parseURL(serverURL);
    if (!u) return u;
    Query query = parseQuery(u->rawQuery);
    auto set = [&](const char* key, std::string_view value) {
        query[key] = {std::string(value)};
    };
    if (!restaurantID.empty()) set("restaurant_id", restaurantID);
    if (!branchID.empty()) set("branch_id", branchID);
    set("printer_id", printerID);
    // A branch API key, when given, takes the place of the token.
    if (!apiKey.empty())
        set("branch_api_key", apiKey);
    else
        set("token", token);
    u->rawQuery = encodeQuery(query);
    return u;
}

Status connectAndRead(std::string_view serverURL, std::string_view token, std::string_view apiKey,
                      std::string_view restaurantID, std::string_view branchID,
                      std::string_view printerID, std::string_view clientName,
                      const StopRequest& interrupt, Logger& logger) {
    auto u = composeConnectionURL(serverURL, token, apiKey, restaurantID, branchID, printerID);
    if (!u) return std::unexpected(std::move(u.error()));

    auto link = openLink(renderURL(*u));
    if (!link) return std::unexpected(std::move(link.error()));
    // The Link closes its transport on every way out, the destructor included.

    const std::string prefix = "[" + std::string(clientName) + "] ";
    logger.log({prefix, "connected to ", redactedURL(*u)});

    for (;;) {
        if (interrupt.requested()) {
            link->close();
            return {};
        }
        auto message = link->read(interrupt.wakeFD());
        if (!message) {
            link->close();
            // However the read ended once a stop was asked for, the run ends as on any stop:
            // a message under way may fail in its grace (the server closing, a reply cut).
            if (message.error().is(ErrorKind::stopped) || interrupt.requested()) return {};
            return std::unexpected(std::move(message.error()));
        }
        logger.log({prefix, "message: ", message->payload});
    }
}

}  // namespace pc
