#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "TessarCore/External/Hub/HubApi.h"

namespace tessar {

// Brings one repository file up to date in the cache: a HEAD request, a comparison with the file's
// metadata (commit, then etag, then content hash), and a resumable fetch only when the copy is stale.
class HubFileDownloader {
public:
    using ProgressHandler = std::function<void(double fraction, std::optional<double> speed)>;

    HubFileDownloader(HubApi hub, HubApi::Repo repo, std::string revision,
                      std::filesystem::path repoDestination, std::filesystem::path repoMetadataDestination,
                      std::string relativeFilename, std::optional<std::string> hfToken,
                      std::optional<std::string> endpoint, bool backgroundSession);

    // <endpoint>/[datasets/|spaces/]<repo id>/resolve/<revision>/<file>
    std::string source() const;
    std::filesystem::path destination() const;
    std::filesystem::path metadataPath() const;
    std::filesystem::path incompletePath(const std::string& etag) const;

    // Creates the file's folder (inside the repository's folders only) and an empty file when none
    // is there; never follows a link.
    void prepareCacheDestination(const std::filesystem::path& file) const;

    // Returns the file's place in the cache once it is current there.
    std::filesystem::path download(const ProgressHandler& progressHandler = {},
                                   std::stop_token stop = {}) const;

    const HubApi& hub() const { return hub_; }
    const std::string& relativeFilename() const { return relativeFilename_; }

private:
    HubApi hub_;
    HubApi::Repo repo_;
    std::string revision_;
    std::filesystem::path repoDestination_;
    std::filesystem::path repoMetadataDestination_;
    std::string relativeFilename_;
    std::optional<std::string> hfToken_;
    std::optional<std::string> endpoint_;
    bool backgroundSession_;
};

}  // namespace tessar
