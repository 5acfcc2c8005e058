#include "Sonavel/Cloud/FirebaseConfig.h"

#include <cstdlib>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/Folders.h"
#include "Platform/Net/URL.h"

namespace fs = std::filesystem;

namespace sonavel {

namespace {
constexpr std::size_t kMaxFileBytes = 1 << 20;
}  // namespace

std::optional<FirebaseConfig> FirebaseConfig::fromJSON(std::string_view json) {
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    FirebaseConfig config;
    for (auto [key, field] : {std::pair{"projectId", &FirebaseConfig::projectId},
                              std::pair{"apiKey", &FirebaseConfig::apiKey}, std::pair{"appId", &FirebaseConfig::appId}}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        config.*field = it->get<std::string>();
    }
    return config;
}

std::optional<FirebaseConfig> FirebaseConfig::load(const fs::path& file) {
    // Read at the start on the main thread: a pipe or a device at the name must not hold the app
    // or fill its memory. The project's settings are a few hundred bytes.
    const std::optional<std::string> text = platform::readRegularFile(file, kMaxFileBytes);
    if (!text) return std::nullopt;
    return fromJSON(*text);
}

std::vector<fs::path> FirebaseConfig::searchPaths() {
    std::vector<fs::path> paths;
    paths.push_back(platform::UserDefaults::standardFile().parent_path() / "Firebase.json");
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) paths.push_back(exe.parent_path().parent_path() / "share" / "sonavel" / "Firebase.json");
    return paths;
}

namespace {

// The first search path that exists: the one whose content decides.
std::optional<fs::path> presentFile() {
    for (const auto& path : FirebaseConfig::searchPaths()) {
        std::error_code ec;
        if (fs::exists(path, ec)) return path;
    }
    return std::nullopt;
}

// A path below the home folder written from "~".
std::string shownPath(const fs::path& path) {
    std::string where = path.string();
    if (const std::string home = platform::folders::home(); home.front() == '/') {
        std::string prefix = home;
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        if (where.rfind(prefix + "/", 0) == 0) where = "~" + where.substr(prefix.size());
    }
    return where;
}

}  // namespace

std::string FirebaseConfig::missingNotice() {
    // A file that is there but cannot be used (a typo in the JSON, a member missing, no
    // permission to read it) is named as such: "put it there" would send the user to the very
    // file they already put in place.
    if (const auto present = presentFile()) {
        return "As configurações do projeto na nuvem em " + shownPath(*present) +
               " não puderam ser lidas: o arquivo precisa ser um objeto JSON com os textos projectId, apiKey e "
               "appId, e sem elas não dá para entrar. Corrija o arquivo e abra o Sonavel de novo.";
    }
    return "Faltam as configurações do projeto na nuvem (Firebase.json), e sem elas não dá para entrar. "
           "Coloque o arquivo em " + shownPath(searchPaths().front()) + " e abra o Sonavel de novo.";
}

const std::optional<FirebaseConfig>& FirebaseConfig::shared() {
    static const std::optional<FirebaseConfig> config = [] {
        const auto present = presentFile();
        return present ? load(*present) : std::optional<FirebaseConfig>{};
    }();
    return config;
}

CloudEndpoints CloudEndpoints::fromDefaults(platform::UserDefaults& defaults) {
    CloudEndpoints e;
    auto text = [&](const char* key, std::string& field) {
        if (auto v = defaults.string(key); v && !v->empty()) field = *v;
    };
    text("cloud.loginPage", e.loginPage);
    text("cloud.tokenService", e.tokenService);
    text("cloud.documentStore", e.documentStore);
    if (auto v = defaults.string("cloud.apiKey"); v && !v->empty()) e.apiKey = *v;
    e.allowLoopbackHTTP = defaults.boolean("cloud.allowLoopbackHTTP");
    return e;
}

bool CloudEndpoints::permits(const std::string& url) const {
    auto parsed = platform::URL::parse(url);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return true;
    return allowLoopbackHTTP && parsed->scheme() == "http" && parsed->isLoopback();
}

}  // namespace sonavel
