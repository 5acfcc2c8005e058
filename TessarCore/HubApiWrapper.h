#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TessarCore/External/Hub/HubApi.h"

namespace tessar {

// The one door to the model hub for the speech package: a hub client with its settings, and listing,
// snapshot and local-folder operations on repository references.
class HubApiWrapper {
public:
    enum class RepoType { models, datasets, spaces };

    struct Repo {
        std::string id;  // owner/name
        RepoType type = RepoType::models;
        bool operator==(const Repo&) const = default;
    };

    // The raw texts "models", "datasets", "spaces"; any other text (case-sensitive) gives nothing.
    static const char* rawValue(RepoType type);
    static std::optional<RepoType> repoType(std::string_view rawValue);
    // JSON form {"id": ..., "type": ...}; decoding throws std::invalid_argument on a missing key or an
    // unknown type.
    static std::string encode(const Repo& repo);
    static Repo decodeRepo(std::string_view json);

    // Built once, on first use, with every setting at its default.
    static HubApiWrapper shared();

    // The token is the argument (an empty one included), else HF_TOKEN / HUGGING_FACE_HUB_TOKEN; the
    // endpoint the argument, else HF_ENDPOINT, else the default; offline mode is left to the network.
    explicit HubApiWrapper(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                           std::optional<std::string> hfToken = std::nullopt,
                           std::optional<std::string> endpoint = std::nullopt,
                           bool useBackgroundSession = false);
    explicit HubApiWrapper(HubApi client) : impl(std::move(client)) {}

    std::filesystem::path snapshot(const Repo& repo, const std::string& revision,
                                   const std::vector<std::string>& globs,
                                   const HubApi::ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;
    // The snapshot of the files of a listing already read (HubApi::snapshotOfListing).
    std::filesystem::path snapshotOfListing(const Repo& repo, const std::string& revision,
                                            const std::vector<std::string>& globs,
                                            const std::vector<std::string>& listed,
                                            const HubApi::ProgressHandler& progressHandler = {},
                                            std::stop_token stop = {}) const;
    std::vector<std::string> getFilenames(const Repo& repo, const std::string& revision,
                                          const std::vector<std::string>& globs) const;
    // <downloadBase>/<type>/<owner>/<name>; touches no file.
    std::filesystem::path localRepoLocation(const Repo& repo) const;

    static HubApi::Repo toHubRepo(const Repo& repo);

    HubApi impl;
};

}  // namespace tessar

template <>
struct std::hash<tessar::HubApiWrapper::Repo> {
    size_t operator()(const tessar::HubApiWrapper::Repo& repo) const noexcept {
        return std::hash<std::string>()(repo.id) * 31 +
               std::hash<std::string_view>()(tessar::HubApiWrapper::rawValue(repo.type));
    }
};
