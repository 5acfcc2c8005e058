#pragma once

#include <QString>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Settings.h"
#include "tests/support/TestSupport.h"

class QWidget;

namespace sonavel::test {

// Types a text into a widget as keystrokes, any characters (line breaks as Return).
void typeText(QWidget* widget, const QString& text);

// Segment helpers for tables of cases.
Segment mine(double start, std::string text);
Segment call(double start, std::string text, std::optional<int> cluster = std::nullopt);

// Meetings of every kind a user's store holds: recording, processing, done with notes, failed
// with an error, audio deleted, no notes, a two-hour transcript, several speakers, Portuguese
// with accents and emoji. Ids are fixed so tests can find them.
std::vector<Meeting> meetingsOfEveryKind(Date now);
// A transcript of `minutes` minutes: the user and three call speakers taking turns.
std::vector<Segment> longTranscript(int minutes);

// A recording that records nothing; it keeps the notes the view writes into it.
class QuietRecording : public RecordingSession {
public:
    explicit QuietRecording(Meeting meeting, std::vector<Segment> live = {})
        : meeting_(std::move(meeting)), live_(std::move(live)) {}
    Meeting meeting() const override {
        std::lock_guard lock(mutex_);
        return meeting_;
    }
    std::vector<Segment> live() const override { return live_; }
    void setNotes(const std::string& notes) override {
        std::lock_guard lock(mutex_);
        meeting_.notes = notes;
    }
    void start() override {}
    Meeting stop() override {
        std::lock_guard lock(mutex_);
        meeting_.endedAt = sonavel::now();
        return meeting_;
    }
    void discard() override {}

private:
    mutable std::mutex mutex_;
    Meeting meeting_;
    std::vector<Segment> live_;
};

// A real store, settings and application model in a folder of their own; the post-meeting
// processing is a stand-in that records its calls and writes notes.
class MeetingWorld {
public:
    MeetingWorld();
    ~MeetingWorld();

    AppState& state() { return *state_; }
    Store& store() { return *store_; }
    Settings& settings() { return *settings_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Stores meetings (and reloads the model's list).
    void add(const std::vector<Meeting>& meetings);
    std::optional<Meeting> stored(const std::string& id) { return store_->meeting(id); }

    struct FinishCall {
        std::string id;
        std::string notes;
        bool retranscribe;
        bool summarize;
    };
    std::vector<FinishCall> finishCalls();
    std::vector<std::string> learned();
    std::vector<std::string> copied();

private:
    TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<AppState> state_;
    std::mutex mutex_;
    std::vector<FinishCall> finishes_;
    std::vector<std::string> learned_;
    std::vector<std::string> copied_;
};

// A test over a world holding meetings of every kind.
class StoredMeetingsTest : public ::testing::Test {
protected:
    void SetUp() override;
    Meeting meeting(const std::string& id) { return *world.stored(id); }
    MeetingWorld world;
};

}  // namespace sonavel::test
