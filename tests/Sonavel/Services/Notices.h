#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Sonavel/Services/Alerts.h"

namespace sonavel::test {

// The notices as the notification center gets them: shown, replaced and taken down.
class Notices {
public:
    Notices() {
        Alerts::setNoticeSink([this](const std::string& title, const std::string&, const std::string& id) {
            std::lock_guard lock(mutex_);
            shown_.push_back(title);
            // One without an identifier stays up: nothing can replace it or take it down.
            onScreen_[id.empty() ? "#" + std::to_string(shown_.size()) : id] = title;
        });
        Alerts::setWithdrawSink([this](const std::string& id) {
            std::lock_guard lock(mutex_);
            onScreen_.erase(id);
        });
    }
    ~Notices() {
        Alerts::setNoticeSink(nullptr);
        Alerts::setWithdrawSink(nullptr);
    }
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;
    // How many notices whose title starts so were shown; how many are still on screen.
    int shown(const std::string& title) const {
        std::lock_guard lock(mutex_);
        return int(std::count_if(shown_.begin(), shown_.end(), [&](const std::string& t) { return t.rfind(title, 0) == 0; }));
    }
    int onScreen(const std::string& title) const {
        std::lock_guard lock(mutex_);
        return int(std::count_if(onScreen_.begin(), onScreen_.end(),
                                 [&](const auto& entry) { return entry.second.rfind(title, 0) == 0; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
    std::map<std::string, std::string> onScreen_;
};

}  // namespace sonavel::test
