// printer-client: one device of a restaurant branch, listening to its push server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "app/log.hpp"
#include "app/runloop.hpp"
#include "app/servicemanager.hpp"
#include "base/stop.hpp"
#include "base/wait.hpp"

namespace {

// A run that cannot start ends with this status, after one line that says why.
constexpr int cannotStartStatus = 1;

// Any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, before anything else
// opens a descriptor: otherwise the stop's pipe or the server's socket would take its number,
// and log lines would land in them. False when one cannot be held (no descriptor left).
bool holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = ::open("/dev/null", O_RDWR);
        // Without /dev/null (a bare chroot), a descriptor that every read and write refuses.
        if (held < 0) held = ::open("/", O_PATH);
        if (held < 0) return false;  // no safe way to run
        // open() gives the lowest free number, which is `fd` once the lower ones are held;
        // should it not be, the descriptor is moved there.
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
    return true;
}

void writeAll(int fd, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!holdStandardStreams()) {
        // Standard error may be the one stream still open.
        writeAll(2, "printer-client: cannot start: no file descriptor for a closed standard stream\n");
        return cannotStartStatus;
    }
    pc::CommandLine commandLine = pc::parseCommandLine(argc, argv);
    if (commandLine.exitStatus) {
        // Usage and parse errors bypass the logger: no date, no time.
        writeAll(2, commandLine.output);
        return *commandLine.exitStatus;
    }
    // Credentials must not stay readable in ps or /proc/PID/cmdline for the whole run.
    pc::scrubSecrets(argv, commandLine.secrets);
    const std::string prefix = "[" + commandLine.settings.clientName + "] ";

    // Under systemd, standard error may be the journal's stream: each entry then tells
    // journald its priority, so that a lost link stands apart from an order.
    const pc::LogOptions logOptions{.priorityPrefix = pc::isJournalStream(2, std::getenv("JOURNAL_STREAM"))};
    pc::StopRequest stop;
    if (!stop.setUpError().empty()) {
        // Without its wake-up pipe a stop could not end a wait: say what is missing and go.
        pc::Logger(2, pc::Waiter::plain(), logOptions)
            .log(pc::Priority::error, {prefix, "cannot start: the stop request needs a pipe: ", stop.setUpError()});
        return cannotStartStatus;
    }
    stop.routeSignals();
    pc::Waiter waiter(&stop);
    pc::Logger logger(2, waiter, logOptions);
    waiter.add(logger);
    // Told as soon as the stop is routed: the link may take long, and a server that is down
    // must not fail the start.
    auto notifier = pc::ServiceManagerNotifier::start(
        pc::ServiceManagerEnvironment::fromProcess(), &stop, {},
        // Said from a chore, which must not wait for room in the log.
        [&](std::string_view text) { logger.log(pc::Priority::warning, {prefix, text}, pc::Logger::WhenFull::drop); });
    if (!notifier)
        logger.log(pc::Priority::warning, {prefix, "service manager not notified: ", notifier.error().text});
    else if (*notifier)
        waiter.add(**notifier);
    pc::runLoop(commandLine.settings, waiter, logger,
                {.report = notifier && *notifier ? notifier->get() : nullptr});
    logger.flush();
    return 0;
}
