#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace sonavel {

// The cloud project's settings, read from "Firebase.json": the user's own copy in the config
// folder when there is one, else the one installed with the application's data.
struct FirebaseConfig {
    std::string projectId;
    std::string apiKey;
    std::string appId;

    // An object whose "projectId", "apiKey" and "appId" are all texts; anything else gives none.
    static std::optional<FirebaseConfig> fromJSON(std::string_view json);
    // None when the file is missing, unreadable or not such an object.
    static std::optional<FirebaseConfig> load(const std::filesystem::path& file);
    // The first of searchPaths() that exists decides; read once per process.
    static const std::optional<FirebaseConfig>& shared();
    // $XDG_CONFIG_HOME/sonavel/Firebase.json, then <prefix>/share/sonavel/Firebase.json beside the
    // running executable.
    static std::vector<std::filesystem::path> searchPaths();
    // What the sign-in screens say when no settings were found: they are missing, and where the
    // file goes (the user's own copy, the home folder written as "~"); or, when the file that
    // decides is there but gives none, that this file could not be read and what it must hold.
    static std::string missingNotice();
};

// Where the account's services live, and which addresses may carry its secrets. Each is a user
// default (the key in the comment) over the default given here.
struct CloudEndpoints {
    std::string loginPage = "https://sonavel.app";                      // "cloud.loginPage"
    std::string tokenService = "https://securetoken.googleapis.com";    // "cloud.tokenService"
    std::string documentStore = "https://firestore.googleapis.com";     // "cloud.documentStore"
    std::optional<std::string> apiKey;  // "cloud.apiKey": replaces the project's web API key when set
    // "cloud.allowLoopbackHTTP": plain http to this machine is accepted too (local test services).
    bool allowLoopbackHTTP = false;

    static CloudEndpoints fromDefaults(platform::UserDefaults& defaults);

    // Whether secrets may be sent to this address: https, or http to a loopback host when allowed.
    bool permits(const std::string& url) const;
};

}  // namespace sonavel
