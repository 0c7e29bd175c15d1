// printer-client: one device of a restaurant branch, listening to its push server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/cli.hpp"
#include "app/log.hpp"
#include "app/runloop.hpp"
#include "app/servicemanager.hpp"
#include "base/stop.hpp"
#include "base/wait.hpp"

namespace {

// Any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, before anything else
// opens a descriptor: otherwise the stop's pipe or the server's socket would take its number,
// and log lines would land in them.
void holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = ::open("/dev/null", O_RDWR);
        // Without /dev/null (a bare chroot), a descriptor that every read and write refuses.
        if (held < 0) held = ::open("/", O_PATH);
        if (held < 0) std::abort();  // no safe way to run
        // open() gives the lowest free number, which is `fd` once the lower ones are held;
        // should it not be, the descriptor is moved there.
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardStreams();
    pc::CommandLine commandLine = pc::parseCommandLine(argc, argv);
    if (commandLine.exitStatus) {
        // Usage and parse errors bypass the logger: no date, no time.
        const std::string& out = commandLine.output;
        for (size_t done = 0; done < out.size();) {
            ssize_t n = ::write(2, out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return *commandLine.exitStatus;
    }
    // Credentials must not stay readable in ps or /proc/PID/cmdline for the whole run.
    pc::scrubSecrets(argv, commandLine.secrets);

    pc::StopRequest stop;
    stop.routeSignals();
    pc::Logger logger(2, &stop);
    pc::Waiter waiter(&stop);
    // Told as soon as the stop is routed: the link may take long, and a server that is down
    // must not fail the start.
    auto notifier = pc::ServiceManagerNotifier::start(pc::ServiceManagerEnvironment::fromProcess(), &stop);
    if (!notifier)
        logger.log({"[", commandLine.settings.clientName, "] service manager not notified: ",
                    notifier.error().text});
    else if (*notifier)
        waiter.add(**notifier);
    pc::runLoop(commandLine.settings, stop, logger,
                {.wait = [&](pc::Nanoseconds d) { waiter.wait({}, pc::Deadline::after(d), true); },
                 .report = notifier && *notifier ? notifier->get() : nullptr});
    return 0;
}
