#pragma once

#include <string>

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
};

// Signed out: nothing is marked and nothing is remembered for later.
class SignedOutSync final : public SyncMarks {
public:
    void markDirty(const std::string&) override {}
    void markDeleted(const std::string&) override {}
    void markVoice(const std::string&) override {}
};

}  // namespace sonavel
