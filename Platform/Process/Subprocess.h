#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Runs one program to completion: no shell, its own process group, standard input fed from a
// text, both outputs collected, a time limit counted from the launch.
class Subprocess {
public:
    struct Options {
        std::string program;                // the file to run; the search path is not consulted
        std::vector<std::string> arguments; // without the program itself
        std::vector<std::string> environment;  // "NAME=value" entries, the child's whole environment
        std::optional<std::string> input;   // written to standard input, which is then closed
        std::string workingDirectory = "/";
        double timeout = 60;                // seconds from the launch; 0 or less ends it at once
        double killGrace = 2;               // seconds between SIGTERM and SIGKILL
    };

    struct Result {
        // The exit code; the signal number when a signal ended it; -1 when it could not start.
        int status = -1;
        std::string standardOutput;
        std::string standardError;  // the launch error's text when it could not start
        bool launched = false;
        bool timedOut = false;
    };

    // Blocks until the child has ended and its outputs are closed. When the time limit strikes,
    // the child's process group gets SIGTERM, then SIGKILL after the grace period; output pipes
    // that descendants keep open are abandoned shortly after that. Never throws for the child's
    // sake, and a child that stops reading its input, or exits early, cannot hurt the caller.
    static Result run(const Options& options);
};

}  // namespace platform
