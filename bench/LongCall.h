// What the benchmarks of the window through a long call share: the recording as the real session
// keeps it (the live segments sorted by their start, the same list in its meeting), and typing.
#pragma once

#include <QApplication>
#include <QKeyEvent>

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

// The sessions the app starts, as long recordings (with `clocks`, see above); `last` is the one
// started last.
inline SessionFactory longRecordings(LongRecording*& last, bool clocks = false) {
    return [&last, clocks](const Meeting& m) -> std::unique_ptr<RecordingSession> {
        auto made = std::make_unique<LongRecording>(m, clocks);
        last = made.get();
        return made;
    };
}

// The i-th key of notes typed as words, with a new line every `lineEvery` keys: one ever longer
// paragraph would measure the layout of that paragraph.
inline void typeNotesKey(QWidget* notes, int i, int lineEvery) {
    const Qt::Key key = i % lineEvery == lineEvery - 1 ? Qt::Key_Return : i % 6 == 5 ? Qt::Key_Space : Qt::Key_A;
    const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("a");
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(notes, &press);
    QApplication::sendEvent(notes, &release);
}

}  // namespace sonavel::bench
