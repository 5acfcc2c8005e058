/*
 * Finds a model variant's tokenizer, on disk first and from the hub otherwise. loadTokenizerFiles
 * builds an ordered list of folders, takes the first that holds a tokenizer.json and turns to the
 * hub when there is none or when loading it throws. loadTokenizer wraps that result, with its
 * folder, for the speech package.
 */
#include "Narvox/Utilities/TokenizerLoading.h"

#include <string>
#include <system_error>

#include "Narvox/Core/WhisperTokenizerWrapper.h"
#include "Narvox/Utilities/ModelUtilities.h"
#include "Narvox/Utilities/PackageLog.h"
#include "TessarCore/AutoTokenizerWrapper.h"
#include "TessarCore/HubApiWrapper.h"

namespace narvox::ModelUtilities {

namespace fs = std::filesystem;

namespace {

bool hasTokenizer(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so an unreadable folder
    // counts as not found and the search goes on.
    const bool found = fs::exists(file, ec);
    detail::logDebug("Checking for local tokenizer at " + file.string() + " - " +
                     (found ? "found" : "not found"));
    return found;
}

// Serves the log text only: the path is not percent-encoded, and the trailing slash marks a
// folder.
std::string fileURL(const fs::path& folder) {
    std::string text = "file://" + folder.string();
    if (text.back() != '/') text += "/";
    return text;
}

}  // namespace

LoadedTokenizer loadTokenizerFiles(ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
                                   const std::vector<fs::path>& additionalSearchPaths,
                                   bool useBackgroundSession) {
    const std::string repoId = tokenizerNameForVariant(variant);
    const tessar::HubApiWrapper hub(tokenizerFolder, std::nullopt, std::nullopt, useBackgroundSession);
    const fs::path hubFolder = hub.localRepoLocation({repoId, tessar::HubApiWrapper::RepoType::models});

    std::vector<fs::path> candidates = {hubFolder};
    if (tokenizerFolder) candidates.push_back(*tokenizerFolder);
    candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());

    std::optional<fs::path> local;
    // Only the first hit is kept. If it later fails to load, the remaining candidates are not
    // tried.
    for (const auto& candidate : candidates) {
        if (hasTokenizer(candidate)) {
            local = candidate;
            detail::logDebug("Found local tokenizer at " + candidate.string());
            break;
        }
    }
    if (!local) detail::logDebug("No tokenizer found in any local search paths");

    if (local) {
        detail::logDebug("Loading tokenizer from " + local->string());
        try {
            return {tessar::AutoTokenizerWrapper::fromModelFolder(*local, hub, true), *local};
        } catch (const std::exception& error) {
            // Swallowing the error here is what lets control fall through to the hub load below.
            detail::logDebug(std::string("Error loading local tokenizer: ") + error.what());
        }
    }

    detail::logDebug("Downloading tokenizer from Hub at " + fileURL(hubFolder));
    // The reported folder is the one the hub client named before the search, not one returned by
    // the load.
    return {tessar::AutoTokenizerWrapper::fromPretrained(repoId, hub, true), hubFolder};
}

std::shared_ptr<WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                const std::optional<fs::path>& tokenizerFolder,
                                                const std::vector<fs::path>& additionalSearchPaths,
                                                bool useBackgroundSession) {
    LoadedTokenizer loaded =
        loadTokenizerFiles(variant, tokenizerFolder, additionalSearchPaths, useBackgroundSession);
    return std::make_shared<WhisperTokenizerWrapper>(std::move(loaded.tokenizer), std::move(loaded.folder));
}

}  // namespace narvox::ModelUtilities
