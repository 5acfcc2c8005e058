// Fetches files of a model-hub repository into a local hub cache with the project's hub client
// (resumable, following the hub's redirects, the token from HF_TOKEN, the hub from HF_ENDPOINT).
//
//   hub_fetch <repository id> <download base> <file or glob>...
//
// Prints the repository's local folder. Exit status: 0 done, 3 the hub wants a token (or a token with
// access to the repository), 1 any other failure, 2 bad arguments.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "TessarCore/External/Hub/HubApi.h"
#include "TessarCore/External/Hub/HubErrors.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: hub_fetch <repository id> <download base> <file or glob>...\n");
        return 2;
    }
    const std::string repo = argv[1];
    const fs::path base = argv[2];
    const std::vector<std::string> globs(argv + 3, argv + argc);
    try {
        tessar::HubApi hub(base);
        std::fprintf(stderr, "Fetching %s from %s ...\n", repo.c_str(), hub.endpoint.c_str());
        const fs::path folder = hub.snapshot({repo, tessar::HubApi::RepoType::models}, "main", globs);
        for (const auto& glob : globs) {
            // A file the repository does not list is not fetched; say so instead of leaving it to the caller.
            if (glob.find_first_of("*?[") == std::string::npos && !fs::exists(folder / glob)) {
                std::fprintf(stderr, "hub_fetch: %s has no file %s\n", repo.c_str(), glob.c_str());
                return 1;
            }
        }
        std::printf("%s\n", folder.string().c_str());
        return 0;
    } catch (const tessar::Hub::HubClientError& e) {
        std::fprintf(stderr, "hub_fetch: %s: %s\n", repo.c_str(), e.what());
        return e.errorCase() == tessar::Hub::HubClientError::Case::authorizationRequired ? 3 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hub_fetch: %s: %s\n", repo.c_str(), e.what());
        return 1;
    }
}
