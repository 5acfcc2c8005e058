#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Narvox/Core/TranscriptionSegment.h"
#include "Narvox/Core/TranscriptionTimings.h"

namespace narvox {

// The outcome of one transcription run. Shared between threads (hold it in a shared_ptr): each
// field has a lock of its own, held only while the value is copied in or out, or while a
// modify() runs, so a modify is one atomic step for that field.
class TranscriptionResult {
public:
    TranscriptionResult(std::string text = {}, std::vector<TranscriptionSegment> segments = {},
                        std::string language = {}, TranscriptionTimings timings = {},
                        std::optional<float> seekTime = std::nullopt);
    TranscriptionResult(const TranscriptionResult& other);
    TranscriptionResult& operator=(const TranscriptionResult& other);
    virtual ~TranscriptionResult() = default;

    virtual std::string text() const;
    virtual void setText(std::string value);
    virtual std::vector<TranscriptionSegment> segments() const;
    virtual void setSegments(std::vector<TranscriptionSegment> value);
    virtual std::string language() const;
    virtual void setLanguage(std::string value);
    virtual TranscriptionTimings timings() const;
    virtual void setTimings(TranscriptionTimings value);
    virtual std::optional<float> seekTime() const;
    virtual void setSeekTime(std::optional<float> value);

    template <typename F>
    void modifyText(F&& change) {
        modify(textLock_, text_, std::forward<F>(change));
    }
    template <typename F>
    void modifySegments(F&& change) {
        modify(segmentsLock_, segments_, std::forward<F>(change));
    }
    template <typename F>
    void modifyLanguage(F&& change) {
        modify(languageLock_, language_, std::forward<F>(change));
    }
    template <typename F>
    void modifyTimings(F&& change) {
        modify(timingsLock_, timings_, std::forward<F>(change));
    }
    template <typename F>
    void modifySeekTime(F&& change) {
        modify(seekTimeLock_, seekTime_, std::forward<F>(change));
    }

    // The words of every segment that has them, in segment order.
    std::vector<WordTiming> allWords() const;

    // One debug line per segment: "[Segment i] [s.ss --> e.ee] text".
    virtual void logSegments() const;
    // The timing report, one info-level message.
    virtual void logTimings() const;
    // The text logTimings() writes.
    std::string timingReport() const;

    // Coded form: "text", "segments", "language", "timings", "seekTime" (null when absent); all required.
    virtual nlohmann::ordered_json toJSON() const;
    static TranscriptionResult fromJSON(const nlohmann::ordered_json& object);
    std::string encode(bool pretty = false) const;
    static TranscriptionResult decode(std::string_view jsonText);

private:
    template <typename T, typename F>
    static void modify(std::mutex& lock, T& value, F&& change) {
        std::lock_guard guard(lock);
        change(value);
    }

    mutable std::mutex textLock_, segmentsLock_, languageLock_, timingsLock_, seekTimeLock_;
    std::string text_;
    std::vector<TranscriptionSegment> segments_;
    std::string language_;
    TranscriptionTimings timings_;
    std::optional<float> seekTime_;
};

// The plain value twin of TranscriptionResult; its coded form leaves an absent "seekTime" out.
struct TranscriptionResultStruct {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    nlohmann::ordered_json toJSON() const;
    static TranscriptionResultStruct fromJSON(const nlohmann::ordered_json& object);
    std::string encode() const;
    static TranscriptionResultStruct decode(std::string_view jsonText);
};

}  // namespace narvox
