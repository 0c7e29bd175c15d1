#include "websocket/readpolicy.hpp"

#include "websocket/frame.hpp"

namespace pc {

namespace {

// A transport read's result in the link's terms: the stream's end is an abnormal closure.
Result<size_t> inLinkTerms(Result<size_t> r) {
    if (!r && r.error().is(ErrorKind::endOfStream)) return fail(abnormalClosure());
    return r;
}

}  // namespace

ReadPolicy::ReadPolicy(ReadRules rules) : rules_(rules), lastArrival_(Deadline::Clock::now()) {}

Result<size_t> ReadPolicy::read(Transport& transport, ControlWriter& writer, std::span<char> buf,
                                ReadPhase phase) {
    const bool begun = phase == ReadPhase::inMessage;
    if (!graceEnd_ && transport.waiter().stopRequested()) {
        if (!begun) {
            // Bytes that had arrived when the stop came are still taken, in one read that cannot
            // wait (the stop ends its wait); they may begin a message.
            auto r = transport.read(buf);
            startGrace(transport);
            return inLinkTerms(std::move(r));
        }
        startGrace(transport);
    }
    if (graceEnd_) {
        if (!begun || graceEnd_->passed()) return fail(stoppedByRequest());
        return inLinkTerms(transport.read(buf));
    }
    auto r = readWatchingServer(transport, writer, buf);
    if (!r && r.error().is(ErrorKind::stopped) && begun) {
        // The stop came while this read waited, inside a message: the rest gets the grace.
        startGrace(transport);
        r = transport.read(buf);
    }
    return inLinkTerms(std::move(r));
}

// The grace runs from the moment the stop is first seen, whatever the socket does afterwards;
// it bounds every later read and control reply of the link, and replaces the keep-alive's read
// deadline.
void ReadPolicy::startGrace(Transport& transport) {
    graceEnd_ = Deadline::after(rules_.grace);
    transport.setReadDeadline(Deadline::none());
    transport.setOnStop(OnStop::endWaitAt(*graceEnd_));
}

Result<size_t> ReadPolicy::readWatchingServer(Transport& transport, ControlWriter& writer,
                                              std::span<char> buf) {
    if (!rules_.keepAlive) return transport.read(buf);
    const KeepAliveWatch& watch = *rules_.keepAlive;
    for (;;) {
        auto now = Deadline::Clock::now();
        KeepAliveStep step = keepAliveStep(watch, lastArrival_, lastPing_, now);
        switch (step.action) {
            case KeepAliveStep::Action::dead:
                return fail(silentServerError(watch.detection));
            case KeepAliveStep::Action::ping:
                if (auto st = writer.write(transport, opcode::ping, {}); !st) return fail(std::move(st.error()));
                // The next one counts from when this one went out, not from when it was due.
                lastPing_ = Deadline::Clock::now();
                continue;
            case KeepAliveStep::Action::wait:
                break;
        }
        transport.setReadDeadline(Deadline::at(step.until));
        auto r = transport.read(buf);
        if (r) lastArrival_ = Deadline::Clock::now();
        // The transport stays usable after its deadline: the rule decides what comes next.
        if (r || !r.error().is(ErrorKind::timeout)) return r;
    }
}

}  // namespace pc
