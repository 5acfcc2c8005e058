#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonavel/Store/Meeting.h"

namespace sonavel {

// The user's outside knowledge base: meetings and voice profiles handed to its ingest script, run
// with a python3 that can import "libsql". Programs run without a shell, from argument lists.
class Mnemar {
public:
    Mnemar() = delete;

    // The first candidate python3 that imports libsql; probed on every call.
    static std::optional<std::string> python();
    static const std::vector<std::string>& pythonCandidates();
    static std::string ingestScript();

    static std::string cleanOwners(const std::string& owners);
    // The meeting document, with the internal key "_n_convidados".
    static nlohmann::ordered_json parsed(const Meeting& meeting, const std::string& owner,
                                         const std::string& ownerEmail);
    // Writes mnemar.json into the meeting folder, runs the ingest script and returns its doc_id.
    // Throws SonavelError (code 10), PathsError for an id that cannot name a folder, or a write error.
    // `stillStored`, when given, is asked once the interpreter is found, right before anything is
    // written: a meeting deleted meanwhile gets no folder made again and goes into no knowledge base.
    static std::int64_t exportMeeting(const Meeting& meeting, const std::string& owner, const std::string& ownerEmail,
                                      const std::function<bool()>& stillStored = {});

    // Best effort: silently nothing when the export is off, the script or python3 is missing.
    static void pushVoices(const std::vector<VoiceProfile>& profiles);
    static void pullVoices();
};

}  // namespace sonavel
