#include "support/proxyfixture.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>

namespace pctest {

std::vector<std::string> testNamesEnvironment(const TempDir& dir) {
    std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << "127.0.0.1 push.test\n";
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hosts};
}

bool haveProgram(const char* path) { return ::access(path, X_OK) == 0; }

std::unique_ptr<RealProxy> startTinyproxy(int targetPort, std::chrono::seconds idleTimeout) {
    auto p = std::make_unique<RealProxy>();
    p->port = freeLoopbackPort();
    std::string conf = p->dir.file("tinyproxy.conf");
    std::ofstream(conf) << "Port " << p->port
                        << "\nListen 127.0.0.1\nTimeout " << idleTimeout.count() << "\nAllow 127.0.0.1\nBasicAuth user pass\n"
                        << "ConnectPort " << targetPort << "\nLogLevel Info\nMaxClients 4\n";
    p->process = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/tinyproxy", "-d", "-c", conf},
        .setEnv = testNamesEnvironment(p->dir),
        .mergeStdout = true});
    p->ready = waitForPort(p->port, std::chrono::seconds(10));
    return p;
}

std::unique_ptr<RealProxy> startMicrosocks() {
    auto p = std::make_unique<RealProxy>();
    p->port = freeLoopbackPort();
    p->process = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p->port), "-u",
                 "user", "-P", "pass"},
        .setEnv = testNamesEnvironment(p->dir),
        .mergeStdout = true});
    p->ready = waitForPort(p->port, std::chrono::seconds(10));
    return p;
}

}  // namespace pctest
