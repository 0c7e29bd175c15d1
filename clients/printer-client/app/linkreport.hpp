// What the run loop and the connection cycle tell about the link as its state changes, for
// whoever shows that state to an operator (the service manager's status line).
#pragma once

#include <chrono>
#include <string_view>

namespace pc {

class LinkReport {
public:
    virtual ~LinkReport() = default;

    // An attempt to open the link begins; `attempt` counts the attempts of this run from 1.
    virtual void connecting(unsigned long attempt) = 0;
    // The link is open; `shownURL` is the URL as the "connected" line shows it.
    virtual void connected(std::string_view shownURL) = 0;
    // A message arrived and was logged. On the message path: must stay cheap.
    virtual void message() = 0;
    // The attempt or the link failed with `reason` (the "disconnected" line's text); the next
    // attempt comes `retryIn` from now.
    virtual void disconnected(std::string_view reason, std::chrono::nanoseconds retryIn) = 0;
    // A stop request was seen.
    virtual void stopping() = 0;
};

// A report that nobody reads: where no service manager listens.
inline LinkReport& silentLinkReport() {
    struct Silent final : LinkReport {
        void connecting(unsigned long) override {}
        void connected(std::string_view) override {}
        void message() override {}
        void disconnected(std::string_view, std::chrono::nanoseconds) override {}
        void stopping() override {}
    };
    static Silent silent;
    return silent;
}

}  // namespace pc
