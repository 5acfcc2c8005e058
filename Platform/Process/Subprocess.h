#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Runs one program to completion: no shell, its own process group, standard input fed from a
// text, both outputs collected, a time limit counted from the launch. The child gets standard
// input, output and error and no other descriptor of this process, whoever opened it.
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
        // Bytes kept of each output: the first ones of standard output, the last ones of standard
        // error (where a failure tends to be told). What lies beyond is read and dropped.
        std::size_t outputLimit = 64u << 20;
    };

    struct Result {
        // The exit code; the signal number when a signal ended it; -1 when it could not start.
        int status = -1;
        std::string standardOutput;
        std::string standardError;  // the launch error's text when it could not start
        bool launched = false;
        bool timedOut = false;
        bool outputCut = false;  // standard output went past the limit
        bool errorCut = false;   // standard error went past the limit
        bool inputCut = false;   // the child closed its input, or ended, before it took all of it
    };

    // Blocks until the child has ended and its outputs are closed. When the time limit strikes
    // while the child runs, its process group gets SIGTERM, then SIGKILL after the grace period.
    // Once the child has ended, outputs that something it left running still holds are read for
    // a short while more and then abandoned; what it left running is not signalled. Never throws
    // for the child's sake, and a child that stops reading its input, or exits early, cannot hurt
    // the caller.
    static Result run(const Options& options);

    // Sends `signal` to the process group of every child run() has started and not yet waited
    // for, on any thread. Async-signal-safe.
    static void signalRunning(int signal) noexcept;

    // Makes the children run() has going end with this process: SIGINT, SIGTERM and SIGHUP
    // (those not ignored) send their groups SIGTERM and then end this process as they would
    // have, and so does a normal exit. Called once, early in main.
    static void endChildrenWithProcess();

    // For a program that has its own way to end well (the desktop app's quit stores what the user
    // typed): the first SIGINT, SIGTERM or SIGHUP (those endChildrenWithProcess took, or not
    // ignored) calls `ask` on a thread of its own instead of ending the process. A second one, or
    // `bound` gone by without the process ending, ends it as endChildrenWithProcess does. Called
    // once, after endChildrenWithProcess.
    static void askToEndOnSignals(std::function<void()> ask, std::chrono::milliseconds bound);

    // Starts a program meant to outlive the call, such as the desktop's handler for an address
    // (which may start a browser that runs for days): looked up in the search path, input from
    // and outputs to /dev/null, this process's environment, no other descriptor of this process,
    // and no child of ours left to wait for. False, with the reason in `error`, when it cannot
    // be started.
    static bool startDetached(const std::string& program, const std::vector<std::string>& arguments,
                              std::string* error = nullptr);
};

}  // namespace platform
