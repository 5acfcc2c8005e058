#include "Sonavel/Support/Shell.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/Folders.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/Process/Subprocess.h"

extern char** environ;

namespace sonavel {

namespace fs = std::filesystem;

std::string Shell::childSearchPath(const std::string& inherited) {
    std::vector<std::string> entries = {platform::folders::home() + "/.local/bin", "/opt/homebrew/bin",
                                        "/usr/local/bin", "/usr/bin", "/bin"};
    // An empty entry would mean the current folder.
    std::size_t i = 0;
    while (i <= inherited.size()) {
        std::size_t j = inherited.find(':', i);
        if (j == std::string::npos) j = inherited.size();
        if (j > i) entries.push_back(inherited.substr(i, j - i));
        i = j + 1;
    }
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out.push_back(':');
        out += e;
    }
    return out;
}

Shell::Result Shell::run(const std::string& path, const std::vector<std::string>& args,
                         const std::optional<std::string>& stdin, const std::map<std::string, std::string>& env,
                         double timeout) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    auto inherited = vars.find("PATH");
    vars["PATH"] = childSearchPath(inherited == vars.end() ? "" : inherited->second);
    for (const auto& [k, v] : env) vars[k] = v;

    platform::Subprocess::Options options;
    std::error_code ec;
    // The child starts in the home folder, so a relative program path is settled here first.
    options.program = path.empty() || path[0] == '/' ? path : (fs::current_path(ec) / path).string();
    options.arguments = args;
    for (const auto& [k, v] : vars) options.environment.push_back(k + "=" + v);
    options.input = stdin;
    std::string home = platform::folders::home();
    options.workingDirectory = fs::is_directory(home, ec) ? home : "/";
    options.timeout = timeout;
    options.killGrace = 2;

    auto r = platform::Subprocess::run(options);
    Result result{r.status, platform::utf8::repaired(r.standardOutput, platform::utf8::Replacement::eachByte),
                  platform::utf8::repaired(r.standardError, platform::utf8::Replacement::eachByte), r.inputCut};
    auto tell = [&result](const std::string& line) {
        if (!result.stderr.empty() && result.stderr.back() != '\n') result.stderr.push_back('\n');
        result.stderr += line;
    };
    // The answer lost its end: whoever reads it is told why it does not parse.
    if (r.outputCut)
        tell("a saída do programa passou de " + std::to_string(options.outputLimit >> 20) + " MiB e foi cortada");
    // A program cut off by the time limit did not finish its work, even when it answers the
    // request to end with a clean exit; callers take 0 for success.
    if (r.timedOut) {
        if (result.status == 0) result.status = SIGTERM;
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeout);
        tell(std::string("o programa passou do tempo limite de ") + limit + " s e foi encerrado");
    }
    return result;
}

std::optional<std::string> Shell::which(const std::vector<std::string>& candidates) {
    std::vector<std::string> expanded;
    for (const auto& c : candidates) expanded.push_back(platform::folders::expandTilde(c));
    for (const auto& path : expanded) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

}  // namespace sonavel
