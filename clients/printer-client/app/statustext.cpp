/*
 * Builds the service manager's status line from a LinkState: one branch per phase joins fixed
 * words with quoted outside text and local time stamps.
 */
#include "app/statustext.hpp"

#include "base/quote.hpp"
#include "base/timetext.hpp"

namespace pc {
namespace {

// Room of each outside text in a status line, so that the line's own words always fit.
constexpr size_t outsideTextLimit = 512;

std::string stamp(std::time_t t) {
    char out[20];
    formatStamp(t, out);
    return std::string(out, 19);  // without the trailing space
}

}  // namespace

std::string statusText(const LinkState& s) {
    using Phase = LinkState::Phase;
    switch (s.phase) {
        case Phase::connecting:
            return "connecting (attempt " + std::to_string(s.attempt) + ")";
        case Phase::connected: {
            // The URL is shown bare when quoting would change nothing, while the reason below is
            // always quoted, so a plain reason still reads as outside text.
            std::string out = "connected to " + quoteWithin(s.shownURL, outsideTextLimit, true) +
                              " since " + stamp(s.since);
            if (s.messages == 0) return out + ", no messages yet";
            // Singular only for exactly one: "1 message", "2 messages".
            out += ", " + std::to_string(s.messages) + (s.messages == 1 ? " message" : " messages");
            return out + ", the last at " + stamp(s.lastMessage);
        }
        case Phase::disconnected:
            return "disconnected at " + stamp(s.since) + ": " +
                   quoteWithin(s.reason, outsideTextLimit, false) + "; next attempt at " +
                   stamp(s.nextAttempt);
        case Phase::stopping:
            return "stopping";
    }
    // Reached only for a phase value outside the enum, which gives an empty status.
    return {};
}

}  // namespace pc
