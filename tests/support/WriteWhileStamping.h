#pragma once

// A change stamp asked for by the store while it saves: the moment another process (the command
// line), or the app itself, may write the same row, between a reading of the row and its write.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Sonavel/Store/Store.h"

namespace sonavel::test {

struct WriteWhileStamping final : SyncMarks {
    std::function<void()> write;  // runs once, at the next stamp asked for
    void markDirty(const std::string&) override {}
    void markDeleted(const std::string&) override {}
    void markVoice(const std::string&) override {}
    std::optional<Date> changeTime() override {
        if (auto w = std::exchange(write, nullptr)) w();
        return std::nullopt;
    }
};

}  // namespace sonavel::test
