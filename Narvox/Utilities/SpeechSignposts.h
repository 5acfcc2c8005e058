#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace narvox {

// Performance intervals of the speech package. Without a profiler attached nothing is emitted;
// a recorder can be installed to watch intervals (tests, benchmarks).
class Signposter {
public:
    Signposter(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    struct Event {
        bool begin;
        uint64_t id;
        std::string name;
        std::string message;
        const Signposter* signposter;
    };
    using Recorder = std::function<void(const Event&)>;
    // Process-wide; an empty recorder switches emission off.
    static void setRecorder(Recorder recorder);
    static bool isEnabled();

    uint64_t makeSignpostID() const;
    void emit(const Event& event) const;

private:
    std::string subsystem_;
    std::string category_;
};

struct SignpostIntervalState {
    uint64_t id = 0;
    bool isOpen = true;
};

// The three signpost channels under "com.tessar.narvox" and the interval operations.
struct SpeechLogging {
    static constexpr const char* subsystem = "com.tessar.narvox";

    struct AudioEncoding {
        static const Signposter& signposter();
    };
    struct FeatureExtractor {
        static const Signposter& signposter();
    };
    struct TranscribeTask {
        static const Signposter& signposter();
    };

    static SignpostIntervalState beginSignpost(const char* name, const Signposter& signposter);
    static void endSignpost(const char* name, SignpostIntervalState& interval, const Signposter& signposter);
};

// Begins an interval and ends it on every way out of the scope.
class SignpostScope {
public:
    SignpostScope(const char* name, const Signposter& signposter);
    ~SignpostScope();
    SignpostScope(const SignpostScope&) = delete;
    SignpostScope& operator=(const SignpostScope&) = delete;

private:
    const char* name_;
    const Signposter& signposter_;
    SignpostIntervalState state_;
};

}  // namespace narvox
