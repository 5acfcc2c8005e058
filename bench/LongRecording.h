// The recording of a long call as the real session keeps it, for the benchmarks of the window
// through a call: the live segments sorted by their start, the same list in its meeting.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Session/Session.h"

namespace sonavel::bench {

class LongRecording : public RecordingSession {
public:
    // With `clocks`, the views observe a real session's clocks, never started.
    explicit LongRecording(const Meeting& meeting, bool clocks = false)
        : meeting_(meeting), clocks_(clocks ? std::make_unique<Session>(meeting) : nullptr) {}
    Meeting meeting() const override {
        std::lock_guard lock(mutex_);
        return meeting_;
    }
    std::vector<Segment> live() const override {
        std::lock_guard lock(mutex_);
        return live_;
    }
    void setNotes(const std::string& notes) override {
        std::lock_guard lock(mutex_);
        meeting_.notes = notes;
    }
    void start() override {}
    Meeting stop() override { return meeting(); }
    void discard() override {}
    Session* session() override { return clocks_.get(); }
    // As the session's live loop adds a transcribed chunk.
    void add(const std::vector<Segment>& segments) {
        std::lock_guard lock(mutex_);
        live_.insert(live_.end(), segments.begin(), segments.end());
        std::stable_sort(live_.begin(), live_.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
        meeting_.segments = live_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    mutable std::mutex mutex_;
    Meeting meeting_;
    std::vector<Segment> live_;
    std::unique_ptr<Session> clocks_;
};

}  // namespace sonavel::bench
