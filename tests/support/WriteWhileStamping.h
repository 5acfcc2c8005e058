#pragma once

// A change stamp asked for by the store while it saves: the moment another process (the command
// line), or the app itself, may write the same row, between a reading of the row and its write.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Sonavel/Store/Store.h"

namespace sonavel::test {

struct WriteWhileStamping final : SyncMarks {
    std::function<void()> write;  // runs once, at the next stamp asked for
    // The sync the store reports to otherwise (a signed-in account's), if any.
    std::shared_ptr<SyncMarks> next;

    WriteWhileStamping() = default;
    explicit WriteWhileStamping(std::shared_ptr<SyncMarks> to) : next(std::move(to)) {}

    void markDirty(const std::string& id) override {
        if (next) next->markDirty(id);
    }
    void markDeleted(const std::string& id) override {
        if (next) next->markDeleted(id);
    }
    void markVoice(const std::string& key) override {
        if (next) next->markVoice(key);
    }
    std::optional<std::string> pendingAccount() override { return next ? next->pendingAccount() : std::nullopt; }
    void pendingChanged() override {
        if (next) next->pendingChanged();
    }
    std::optional<Date> changeTime() override {
        if (auto w = std::exchange(write, nullptr)) w();
        return next ? next->changeTime() : std::nullopt;
    }
    void readCloud(double seconds) override {
        if (next) next->readCloud(seconds);
    }
    bool deletedElsewhere(const std::string& id) override { return next && next->deletedElsewhere(id); }
};

}  // namespace sonavel::test
