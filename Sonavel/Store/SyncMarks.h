#pragma once

#include <optional>
#include <string>

#include "Sonavel/Support/Date.h"

namespace sonavel {

// What the store asks of the cloud sync after a local change others should see. The store calls
// these from its own worker and never waits for them; they must not fail.
class SyncMarks {
public:
    virtual ~SyncMarks() = default;
    // A meeting saved with a new change time, to be uploaded.
    virtual void markDirty(const std::string& meetingID) = 0;
    // A meeting deleted here, whose removal is to be uploaded.
    virtual void markDeleted(const std::string& meetingID) = 0;
    // A voice profile saved here, to be uploaded.
    virtual void markVoice(const std::string& voiceKey) = 0;
    // The account a change waits for, if any: the store keeps the change pending for it in the
    // same write as the change itself, so that a process killed right after still has it to upload.
    virtual std::optional<std::string> pendingAccount() { return std::nullopt; }
    // A change the store kept pending for pendingAccount(), in the write that stored it: to be
    // uploaded soon.
    virtual void pendingChanged() {}
    // The time to stamp a change with, when the sync knows it better than this machine's clock
    // (the cloud's own, which every machine can follow); else nothing.
    virtual std::optional<Date> changeTime() { return std::nullopt; }
    // Brings what changed elsewhere into the store, waiting for it at most `seconds`: a result
    // worked out from an older copy (a meeting's processing) is then stored over the newest one,
    // with the edits made meanwhile on the other machines. Called off the main thread; returns at
    // once when the cloud cannot be asked now.
    virtual void readCloud(double /*seconds*/) {}
    // Whether the meeting was deleted on another machine and that deletion waits for the work on it
    // here to end.
    virtual bool deletedElsewhere(const std::string& /*meetingID*/) { return false; }
};

// Signed out: nothing is marked and nothing is remembered for later.
class SignedOutSync final : public SyncMarks {
public:
    void markDirty(const std::string&) override {}
    void markDeleted(const std::string&) override {}
    void markVoice(const std::string&) override {}
};

// A process that does not sync by itself (the command line) under a signed-in account: its changes
// wait in the store for the application's next sync.
class LaterSync final : public SyncMarks {
public:
    explicit LaterSync(std::string uid) : uid_(std::move(uid)) {}
    void markDirty(const std::string&) override {}
    void markDeleted(const std::string&) override {}
    void markVoice(const std::string&) override {}
    std::optional<std::string> pendingAccount() override { return uid_; }

private:
    std::string uid_;
};

}  // namespace sonavel
