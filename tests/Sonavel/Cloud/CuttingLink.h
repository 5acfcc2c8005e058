/*
 * Relays HTTP exchanges between clients and an upstream port on the loopback address, reading a
 * request or an answer in full before passing it on, so that a cut can be measured against its
 * real size. One thread accepts connections and starts another for each client, which loops
 * through that client's requests in serve. For a request, the rule is asked first, then an
 * upstream connection is opened, and the cut, if there is one, falls on the way up or on the way
 * back. A test points its client at endpoint(), may change the rule while traffic runs, and reads
 * cuts() to learn whether a cut really happened.
 */
#pragma once

// A loopback link in front of the fake cloud that cuts exchanges where a test says, as a network
// changing under a request does (Wi-Fi to mobile, a VPN coming up, a laptop lid closed): the
// request cut part-way through its body, the answer cut after its headers or part-way through its
// body, each with a reset or a plain close; or the answer's array ended early but well formed, as
// a page that holds fewer results than it had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace sonavel::test {

class CuttingLink {
public:
    struct Cut {
        enum class Where { requestBody, answerBody, shorterArray } where = Where::answerBody;
        double fraction = 0;  // of the body passed before the cut (of the array's elements)
        bool reset = true;    // a reset; otherwise a plain close
    };
    // Asked once for each exchange; none lets it through whole.
    using Rule = std::function<std::optional<Cut>(const std::string& method, const std::string& path)>;

    explicit CuttingLink(int upstreamPort) : upstream_(upstreamPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, so the system picks a free one, and getsockname must read it back
        // before endpoint() can name it.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("the cutting link could not listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters: the acceptor is joined first, so no connection or thread can be added
    // after the lists are taken. Shutting the client sockets down wakes threads blocked in recv.
    ~CuttingLink() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::list<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        // Joined without the lock, because each connection thread takes the mutex to drop its
        // socket before it ends; holding it here would deadlock.
        for (auto& t : threads) t.join();
    }
    CuttingLink(const CuttingLink&) = delete;
    CuttingLink& operator=(const CuttingLink&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // An empty rule lets everything through. An exchange that has already asked the old rule keeps
    // that answer.
    void setRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    int cuts() const { return cuts_.load(); }

private:
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed peer into an error; without it SIGPIPE could end the whole test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

    // Reads from `fd` into `buffer` until it holds `size` bytes, or until the head's blank line
    // when `size` is none.
    static bool readUntil(int fd, std::string& buffer, std::optional<std::size_t> size) {
        char chunk[65536];
        for (;;) {
            if (size ? buffer.size() >= *size : buffer.find("\r\n\r\n") != std::string::npos) return true;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // A header's value in a head, by its name in lower case.
    static std::optional<std::string> header(const std::string& head, const std::string& name) {
        // Starts at the first line break, so the request or status line is never taken for a
        // header.
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
                std::string v = line.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
            at = end;
        }
        return std::nullopt;
    }

    // The head without the header of that name.
    static std::string without(const std::string& head, const std::string& name) {
        std::string out;
        std::size_t start = 0;
        while (start < head.size()) {
            std::size_t end = head.find("\r\n", start);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(start, end - start);
            const auto colon = line.find(':');
            // The first line is kept whatever it holds, since a colon in its URL could look like a
            // header name.
            if (start == 0 || colon == std::string::npos || lower(line.substr(0, colon)) != name) out += line + "\r\n";
            start = end + 2;
        }
        return out;
    }

    static void cutOff(int fd, bool reset) {
        if (reset) {
            // Zero linger has an effect only when the socket is closed: Closer does that for the
            // upstream side, and the thread started in acceptLoop for the client side.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    int connectUpstream() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            // Held until both lists are filled, so even a connection that ends at once finds its
            // socket in the list to remove.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] {
                serve(fd);
                std::lock_guard l(mutex_);
                // Removed and closed under one lock, so the destructor can't shut down a
                // descriptor number the system has since given to something else.
                open_.remove(fd);
                ::close(fd);
            });
        }
    }

    // One client connection: its requests one after another, each over a connection of its own to
    // the cloud.
    void serve(int client) {
        // Bytes of a following request may already be here, so the buffer outlives one turn of the
        // loop. Any return ends the client's connection.
        std::string buffer;
        while (!stopping_) {
            if (!readUntil(client, buffer, std::nullopt)) return;
            const std::size_t headEnd = buffer.find("\r\n\r\n") + 4;
            // For "GET / HTTP/1.1", "Host: a" and the blank line, headEnd is 27 and the head keeps
            // 25 bytes, so header lines can be appended before a final CRLF closes it.
            std::string head = buffer.substr(0, headEnd - 2);  // with the last line's CRLF
            const std::string requestLine = head.substr(0, head.find("\r\n"));
            const std::string method = requestLine.substr(0, requestLine.find(' '));
            const std::size_t p = requestLine.find(' ') + 1;
            const std::string path = requestLine.substr(p, requestLine.find(' ', p) - p);
            const std::size_t length = std::stoul(header(head, "content-length").value_or("0"));
            // The client may hold its body back until told to continue, and the cloud isn't
            // contacted before the body is here, so the link answers itself. The header is dropped
            // to keep the cloud from sending an interim answer that would be read as the real one.
            if (header(head, "expect")) {
                if (!sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n")) return;
                head = without(head, "expect");
            }
            buffer.erase(0, headEnd);
            if (!readUntil(client, buffer, length)) return;
            std::string body = buffer.substr(0, length);
            buffer.erase(0, length);

            std::optional<Cut> cut;
            {
                std::lock_guard lock(mutex_);
                // Called with the mutex held, so a rule that calls setRule would deadlock.
                if (rule_) cut = rule_(method, path);
            }
            const int up = connectUpstream();
            if (up < 0) return;
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{up};
            if (cut && cut->where == Cut::Where::requestBody) {
                ++cuts_;
                // The head still announces the full length: with a fraction of 0.5, a body of 1000
                // bytes stops at 500 and the cloud sees it end early.
                const auto passed = static_cast<std::size_t>(cut->fraction * static_cast<double>(body.size()));
                (void)sendAll(up, head + "\r\n" + body.substr(0, passed));
                cutOff(up, cut->reset);
                cutOff(client, cut->reset);
                return;
            }
            // The upstream connection serves one exchange, while the client's stays open for more;
            // that is why the answer's own Connection header is removed below.
            if (!sendAll(up, without(head, "connection") + "Connection: close\r\n\r\n" + body)) return;
            std::string answer;
            if (!readUntil(up, answer, std::nullopt)) return;
            const std::size_t answerHeadEnd = answer.find("\r\n\r\n") + 4;
            const std::string answerHead = answer.substr(0, answerHeadEnd - 2);
            const auto answerLength = header(answerHead, "content-length");
            if (!answerLength) return;  // every answer of the fake cloud says its length
            if (!readUntil(up, answer, answerHeadEnd + std::stoul(*answerLength))) return;
            std::string answerBody = answer.substr(answerHeadEnd, std::stoul(*answerLength));
            std::string keptHead = without(answerHead, "connection");
            if (cut && cut->where == Cut::Where::shorterArray) {
                auto doc = nlohmann::json::parse(answerBody, nullptr, false);
                if (doc.is_array() && doc.size() > 1) {
                    ++cuts_;
                    // Keeps at least one element and drops at least one: of 10, a fraction of 0
                    // keeps 1, 0.5 keeps 5 and 1 keeps 9. Shorter arrays and other bodies aren't
                    // shortened or counted.
                    const auto keep = std::max<std::size_t>(
                        1, static_cast<std::size_t>(cut->fraction * static_cast<double>(doc.size())));
                    doc.erase(doc.begin() + static_cast<std::ptrdiff_t>(std::min(keep, doc.size() - 1)), doc.end());
                    answerBody = doc.dump();
                }
                // The length must match the rewritten body, or the client would wait for bytes
                // that never come.
                keptHead = without(keptHead, "content-length") + "Content-Length: " + std::to_string(answerBody.size()) +
                           "\r\n";
                // Cleared so the answer goes out whole below instead of being cut as well.
                cut.reset();
            }
            if (cut) {
                ++cuts_;
                // A fraction of 0 sends the headers alone, still with the full Content-Length.
                const auto passed = static_cast<std::size_t>(cut->fraction * static_cast<double>(answerBody.size()));
                (void)sendAll(client, keptHead + "\r\n" + answerBody.substr(0, passed));
                cutOff(client, cut->reset);
                return;
            }
            if (!sendAll(client, keptHead + "\r\n" + answerBody)) return;
        }
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> cuts_{0};
    std::thread acceptor_;
    // Guards the rule, the client sockets and the connection threads; the two atomics are used
    // without it.
    mutable std::mutex mutex_;
    Rule rule_;
    std::list<int> open_;
    // Finished threads stay here until the destructor joins them.
    std::list<std::thread> threads_;
};

}  // namespace sonavel::test
