#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <system_error>

namespace sonavel::test {

// Whether every thread of this process but the caller sleeps in a wait, seen so twice in a row a
// moment apart, tried for up to `seconds`. A child forked while another thread runs starts with
// that thread's locks as they were, the allocator's among them, and hangs at its first allocation
// if one was held then; one that sleeps (an idle worker, the linear algebra library's pool, a
// loop in poll) holds none of it. A test that forks and goes on in the child checks this first.
inline bool otherThreadsAsleep(double seconds = 60) {
    auto allAsleep = [] {
        const std::string self = std::to_string(::gettid());
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == self) continue;
            std::ifstream stat(it->path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;  // ended meanwhile
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
        }
        return !ec;
    };
    for (int i = 0; i < int(seconds * 1000); ++i) {
        if (allAsleep()) {
            ::usleep(1000);
            if (allAsleep()) return true;
        }
        ::usleep(1000);
    }
    return false;
}

// A child forked at once, while no other thread of this process runs (the caller checks), that waits
// to be told to go on and then runs `body` with the text it is told: what it needs of the threads
// started meanwhile (a listener, a worker) it reaches through the pipe, not through their locks.
class WaitingChild {
public:
    template <typename F>
    explicit WaitingChild(F body) {
        if (::pipe(go_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            // Up to a nul byte, not to the pipe's end: a child forked later holds its other end too.
            std::string text;
            for (char c = 0;;) {
                const ssize_t n = ::read(go_[0], &c, 1);
                if (n == 1 && c == 0) break;
                if (n == 1) text += c;
                else if (n == 0 || errno != EINTR) ::_exit(101);
            }
            ::_exit(body(text));
        }
        ::close(go_[0]);
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::close(go_[1]);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // Its exit code once `body` ran on `text`; 100 when it did not exit, 102 when it never started.
    int run(const std::string& text = {}) {
        if (pid_ <= 0) return 102;
        const std::string told = text + '\0';
        for (std::size_t done = 0; done < told.size();) {
            const ssize_t n = ::write(go_[1], told.data() + done, told.size() - done);
            if (n < 0 && errno != EINTR) break;
            if (n > 0) done += std::size_t(n);
        }
        ::close(go_[1]);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace sonavel::test
