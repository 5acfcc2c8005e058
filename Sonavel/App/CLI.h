#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Sonavel/Store/Meeting.h"
#include "Sonavel/Support/Date.h"

namespace sonavel {

// The headless mode of the executable: one command, run to its end, then the exit status.
class CLI {
public:
    CLI() = delete;

    // Runs the command of arguments[1]; 0, or 1 after writing "erro: <message>" to standard error.
    static int run(const std::vector<std::string>& arguments);
    // Throws what the command throws.
    static void dispatch(const std::vector<std::string>& arguments);
    static void process(const std::vector<std::string>& arguments);
    // Finishes the meetings of earlier commands that a kill or crash cut short (still "recording"
    // or "processing", their processing lock free); a meeting whose tracks are unusable ends
    // failed with the reason. Returns them as processed.
    static std::vector<Meeting> resumeInterrupted(bool summarize, bool exportAllowed);
    // The item after the first one equal to flag; none when absent or last.
    static std::optional<std::string> value(const std::vector<std::string>& arguments, const std::string& flag);
    static void writeSamples(const std::vector<float>& samples, const std::filesystem::path& url);

    // "Nome <email>; ..." as attendees.
    static std::vector<Attendee> parseAttendees(const std::string& text);
    // "0=Ana [voz], 1=Falante 2 [desconhecido]".
    static std::string speakersLine(const std::vector<SpeakerLabel>& speakers);

    static const char* usageLine();

    // Whether a time server set the wall clock (see wallClockSynchronized); tests stand in for it.
    static inline std::function<bool()> clockSynchronized = [] { return wallClockSynchronized(); };
};

}  // namespace sonavel
