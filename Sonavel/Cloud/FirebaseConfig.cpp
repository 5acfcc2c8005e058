#include "Sonavel/Cloud/FirebaseConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Foundation/Folders.h"
#include "Platform/Net/URL.h"

namespace fs = std::filesystem;

namespace sonavel {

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
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return fromJSON(text.str());
}

std::vector<fs::path> FirebaseConfig::searchPaths() {
    std::vector<fs::path> paths;
    paths.push_back(platform::UserDefaults::standardFile().parent_path() / "Firebase.json");
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) paths.push_back(exe.parent_path().parent_path() / "share" / "sonavel" / "Firebase.json");
    return paths;
}

std::string FirebaseConfig::missingNotice() {
    std::string where = searchPaths().front().string();
    if (const std::string home = platform::folders::home(); home.front() == '/') {
        std::string prefix = home;
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        if (where.rfind(prefix + "/", 0) == 0) where = "~" + where.substr(prefix.size());
    }
    return "Faltam as configurações do projeto na nuvem (Firebase.json), e sem elas não dá para entrar. "
           "Coloque o arquivo em " + where + " e abra o Sonavel de novo.";
}

const std::optional<FirebaseConfig>& FirebaseConfig::shared() {
    static const std::optional<FirebaseConfig> config = [] {
        for (const auto& path : searchPaths()) {
            std::error_code ec;
            if (fs::exists(path, ec)) return load(path);
        }
        return std::optional<FirebaseConfig>{};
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
