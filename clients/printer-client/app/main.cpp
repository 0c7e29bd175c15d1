// printer-client: one device of a restaurant branch, listening to its push server.
#include <unistd.h>

#include "app/cli.hpp"
#include "app/log.hpp"
#include "app/runloop.hpp"
#include "base/stop.hpp"

int main(int argc, char** argv) {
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
    pc::Logger logger;
    pc::runLoop(commandLine.settings, stop, logger);
    return 0;
}
