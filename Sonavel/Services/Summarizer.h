#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonavel/Services/NotesResult.h"
#include "Sonavel/Services/SonavelError.h"
#include "Sonavel/Store/Meeting.h"

namespace sonavel {

// Asks the notes model for a meeting's structured notes: through the Messages API when an API key
// is stored, otherwise through the local `claude` tool. No fallback from one to the other.
class Summarizer {
public:
    Summarizer() = delete;

    // Blocks. Throws SonavelError (code 10), NotesDecodingError or a transport error.
    static NotesResult run(const Meeting& meeting, const std::string& owner);
    static std::string prompt(const Meeting& meeting, const std::string& owner);
    // Made from the current settings on every call.
    static std::string system();
    static const nlohmann::json& schema();
    static NotesResult viaAPI(const std::string& prompt, const std::string& key);
    static NotesResult viaCLI(const std::string& prompt);

    // The application's own error (domain "Sonavel", code 10).
    static SonavelError fail(const std::string& message);

    static const std::vector<std::string>& claudeCandidates();
    static std::optional<std::string> claudePath();

    // The API's base address, "https://api.anthropic.com"; tests point it at a local server.
    static std::string apiBaseURL();
    static void setAPIBaseURL(const std::string& url);
};

}  // namespace sonavel
