#include <cstdio>
#include <string>
#include <vector>

#include "Sonavel/App/CLI.h"
#include "Sonavel/Snapshot/Snapshot.h"
#include "Sonavel/Views/SonavelApp.h"

// One executable: a command when the first argument starts with "--", otherwise the interface.
int main(int argc, char** argv) {
    // Before anything else: a sonavel: link carries the refresh token, and a process's arguments
    // are readable by every local user.
    const std::string link = sonavel::SonavelApp::takeLink(argc, argv);
    if (!link.empty()) return sonavel::SonavelApp::run(argc, argv, link);
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 3 && arguments[1] == "--snapshot") return sonavel::Snapshot::main(argc, argv, arguments[2]);
    if (arguments.size() >= 2 && arguments[1].rfind("--", 0) == 0) return sonavel::CLI::run(arguments);
    return sonavel::SonavelApp::run(argc, argv, {});
}
