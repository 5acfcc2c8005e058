/*
 * Passes listing, snapshot and local-folder requests on to the wrapped HubApi client, turning the
 * repository reference into the client's own type through toHubRepo first. Results and exceptions
 * of the client reach the caller unchanged. It also gives references a JSON form: encode and
 * decodeRepo share the names of rawValue and repoType, so these two must stay inverse for a
 * reference to survive the round trip.
 */
#include "TessarCore/HubApiWrapper.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tessar {

const char* HubApiWrapper::rawValue(RepoType type) {
    switch (type) {
        case RepoType::models:
            return "models";
        case RepoType::datasets:
            return "datasets";
        case RepoType::spaces:
            return "spaces";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "models";
}

std::optional<HubApiWrapper::RepoType> HubApiWrapper::repoType(std::string_view raw) {
    if (raw == "models") return RepoType::models;
    if (raw == "datasets") return RepoType::datasets;
    if (raw == "spaces") return RepoType::spaces;
    return std::nullopt;
}

std::string HubApiWrapper::encode(const Repo& repo) {
    // ordered_json writes keys in insertion order, giving {"id":"owner/name","type":"models"}.
    nlohmann::ordered_json json;
    json["id"] = repo.id;
    json["type"] = rawValue(repo.type);
    return json.dump();
}

HubApiWrapper::Repo HubApiWrapper::decodeRepo(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so fails the same test as a wrong shape. Each contains check must precede its [] access,
    // since [] on a non-const object would insert a missing key.
    nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object() || !json.contains("id") || !json["id"].is_string() || !json.contains("type") ||
        !json["type"].is_string()) {
        throw std::invalid_argument("A repository needs the text keys \"id\" and \"type\".");
    }
    auto type = repoType(json["type"].get<std::string>());
    if (!type)
        throw std::invalid_argument("Cannot initialize RepoType from invalid String value " +
                                    json["type"].get<std::string>());
    return Repo{json["id"].get<std::string>(), *type};
}

HubApiWrapper HubApiWrapper::shared() {
    // Initialisation of the static is thread-safe, and the return by value hands each caller its
    // own wrapper object.
    static const HubApiWrapper instance;
    return instance;
}

// The optionals are passed on as they came, so the client can still tell an empty token from an
// absent one.
HubApiWrapper::HubApiWrapper(std::optional<std::filesystem::path> downloadBase,
                             std::optional<std::string> hfToken, std::optional<std::string> endpoint,
                             bool useBackgroundSession)
    : impl(std::move(downloadBase), std::move(hfToken), std::move(endpoint), useBackgroundSession,
           std::nullopt) {}

HubApi::Repo HubApiWrapper::toHubRepo(const Repo& repo) {
    // Spaces is the fallback of this chain, so a new RepoType would be sent as spaces until it
    // gets its own branch.
    HubApi::RepoType type = repo.type == RepoType::models     ? HubApi::RepoType::models
                            : repo.type == RepoType::datasets ? HubApi::RepoType::datasets
                                                              : HubApi::RepoType::spaces;
    return HubApi::Repo{repo.id, type};
}

std::filesystem::path HubApiWrapper::snapshot(const Repo& repo, const std::string& revision,
                                              const std::vector<std::string>& globs,
                                              const HubApi::ProgressHandler& progressHandler,
                                              std::stop_token stop) const {
    return impl.snapshot(toHubRepo(repo), revision, globs, progressHandler, stop);
}

std::filesystem::path HubApiWrapper::snapshotOfListing(const Repo& repo, const std::string& revision,
                                                       const std::vector<std::string>& globs,
                                                       const std::vector<std::string>& listed,
                                                       const HubApi::ProgressHandler& progressHandler,
                                                       std::stop_token stop) const {
    // globs and listed have the same type, so the compiler will not notice if their order is
    // swapped.
    return impl.snapshotOfListing(toHubRepo(repo), revision, globs, listed, progressHandler, stop);
}

std::vector<std::string> HubApiWrapper::getFilenames(const Repo& repo, const std::string& revision,
                                                     const std::vector<std::string>& globs) const {
    return impl.getFilenames(toHubRepo(repo), revision, globs);
}

std::filesystem::path HubApiWrapper::localRepoLocation(const Repo& repo) const {
    return impl.repoFolder(toHubRepo(repo));
}

}  // namespace tessar
