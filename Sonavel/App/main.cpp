#include <cstdio>
#include <string>
#include <vector>

#include "Sonavel/App/CLI.h"
#include "Sonavel/Snapshot/Snapshot.h"

// One executable: a command when the first argument starts with "--", otherwise the interface.
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 3 && arguments[1] == "--snapshot") return sonavel::Snapshot::main(argc, argv, arguments[2]);
    if (arguments.size() >= 2 && arguments[1].rfind("--", 0) == 0) return sonavel::CLI::run(arguments);
    std::fprintf(stderr,
                 "Sonavel: a interface gráfica ainda não existe nesta versão para Linux. Use o modo de linha de "
                 "comando:\n%s\n",
                 sonavel::CLI::usageLine());
    return 1;
}
