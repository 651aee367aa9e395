// hbk-launchctl: the user's launchd domain on Linux, for the app's launchd
// job. Commands and exit statuses follow launchctl's; loaded jobs really run.

#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "domain.h"
#include "supervisor.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);

    // A job's supervisor: started by bootstrap and kickstart, never by users.
    if (args.size() == 4 && args[0] == "__supervise") {
        launchctl::Domain domain(args[1], static_cast<uid_t>(std::stoul(args[2])));
        return launchctl::superviseJob(domain, args[3]);
    }

    launchctl::Domain domain(launchctl::defaultStateFolder(::getuid()), ::getuid());
    domain.lock();
    return launchctl::runCommand(domain, args, std::cout, std::cerr);
}
