// Downloads one repository, as a separate process: for tests of several
// processes filling one cache at once.
//   hub_fetch_helper ENDPOINT CACHE-FOLDER REPOSITORY-ID
#include <iostream>

#include "hub/hub.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: hub_fetch_helper ENDPOINT CACHE-FOLDER REPOSITORY-ID\n";
        return 2;
    }
    hub::ClientOptions options;
    options.endpoint = argv[1];
    options.cacheDir = argv[2];
    try {
        const hub::Client client(options);
        std::cout << client.snapshot(hub::RepoId::parse(argv[3]), hub::RepoKind::model, "main", {}, 8, {}).string()
                  << std::endl;
    } catch (const hub::Error& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
