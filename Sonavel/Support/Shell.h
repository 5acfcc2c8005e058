#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonavel {

// Runs outside programs for the application and finds them.
class Shell {
public:
    Shell() = delete;

    struct Result {
        int status = -1;     // exit code, the number of the signal that ended it, or -1 (no launch)
        std::string stdout;  // UTF-8, invalid bytes replaced with U+FFFD
        std::string stderr;  // likewise; the launch error's text when the launch failed
        bool inputCut = false;  // the program ended, or closed its input, before it took all of stdin
    };

    // Runs the program at `path` (relative to the current folder; the search path is not used)
    // with `args`, no shell in between, in the user's home folder. Its environment is this
    // process's with PATH = ~/.local/bin, /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin and
    // the inherited entries (empty ones dropped), then `env` applied on top. `stdin`, when given,
    // is written to its input, which is then closed. After `timeout` seconds from the launch its
    // process group gets SIGTERM, and SIGKILL two seconds later; once the program has ended, what
    // it left running is let be, and the outputs it still holds are abandoned shortly after. The
    // program gets no descriptor of this process but its three standard ones. Each output keeps
    // at most 64 MiB (the start of stdout, the end of stderr); a cut stdout is said in stderr.
    // A program the time limit ended never counts as a success (status 15 if it exited 0), and
    // stderr says the limit struck.
    // Blocks; never throws.
    static Result run(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& stdin = std::nullopt,
                      const std::map<std::string, std::string>& env = {}, double timeout = 60);

    // The first candidate, with a leading "~" or "~user" expanded, that is an executable file.
    static std::optional<std::string> which(const std::vector<std::string>& candidates);

    // The PATH a child gets, from the inherited value.
    static std::string childSearchPath(const std::string& inherited);
};

}  // namespace sonavel
