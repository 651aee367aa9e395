// fake-hub: serves folders as model repositories on 127.0.0.1 for scripts and
// process tests. Prints the port on the first line, then serves until SIGINT or
// SIGTERM.
//
//   fake-hub [--token TOKEN] [--fault NAME] REPOSITORY-ID FOLDER [REPOSITORY-ID FOLDER]...

#include "hub/testing/fake_hub.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace {

const std::map<std::string, hub::testing::FakeFault> faultsByName = {
    {"unauthorized", hub::testing::FakeFault::unauthorized},
    {"forbidden", hub::testing::FakeFault::forbidden},
    {"server-error", hub::testing::FakeFault::serverError},
    {"truncated-body", hub::testing::FakeFault::truncatedBody},
    {"stalled-body", hub::testing::FakeFault::stalledBody},
    {"corrupt-body", hub::testing::FakeFault::corruptBody},
    {"cross-host-redirects", hub::testing::FakeFault::crossHostRedirects},
};

int usage() {
    std::cerr << "usage: fake-hub [--token TOKEN] [--fault NAME] REPOSITORY-ID FOLDER [REPOSITORY-ID FOLDER]...\n"
                 "faults: unauthorized forbidden server-error truncated-body stalled-body corrupt-body "
                 "cross-host-redirects\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Block the stop signals before any server thread starts so that only
    // sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::optional<std::string> token;
    hub::testing::FakeFault fault = hub::testing::FakeFault::none;
    std::map<std::string, std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--token" && i + 1 < argc) {
            token = argv[++i];
        } else if (argument == "--fault" && i + 1 < argc) {
            auto found = faultsByName.find(argv[++i]);
            if (found == faultsByName.end()) return usage();
            fault = found->second;
        } else if (!argument.starts_with("--") && i + 1 < argc) {
            folders[argument] = argv[++i];
        } else {
            return usage();
        }
    }
    if (folders.empty()) return usage();

    hub::testing::FakeHub fakeHub;
    try {
        for (const auto& [id, folder] : folders) {
            fakeHub.addRepository(id, hub::testing::FakeRepository::fromFolder(folder));
        }
    } catch (const std::exception& error) {
        std::cerr << "fake-hub: " << error.what() << '\n';
        return 1;
    }
    if (token) fakeHub.requireToken(*token);
    fakeHub.setFault(fault);

    std::cout << fakeHub.port() << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}
