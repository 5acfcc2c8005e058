/*
 * Carries a URL between two processes over a platform::InstanceSocket: one side sends it and maps
 * the delivery outcome, the other feeds what arrives to Cloud. Both must use the same socket path
 * to meet.
 */
#include "Sonavel/Cloud/URLHandoff.h"

#include "Platform/IPC/InstanceSocket.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Support/AppLog.h"

namespace sonavel {

std::filesystem::path URLHandoff::socketPath() { return platform::InstanceSocket::defaultPath("sonavel"); }

URLHandoff::Result URLHandoff::send(const std::string& url, const std::filesystem::path& socket) {
    std::string reason;
    switch (platform::InstanceSocket::send(socket, url, 5, &reason)) {
    case platform::InstanceSocket::Delivery::delivered:
        return Result::delivered;
    case platform::InstanceSocket::Delivery::noInstance:
        return Result::noInstance;
    case platform::InstanceSocket::Delivery::refused:
        break;
    }
    // Reached only on refusal; noInstance has already returned without a log entry.
    appLog().error("the running instance did not take the URL: " + reason);
    return Result::refused;
}

std::unique_ptr<platform::InstanceSocket> URLHandoff::listen(Cloud& cloud, const std::filesystem::path& socket) {
    // The callback holds cloud by reference, so cloud must outlive the returned socket.
    return std::make_unique<platform::InstanceSocket>(socket, [&cloud](const std::string& url) { cloud.handle(url); });
}

}  // namespace sonavel
