#pragma once

// One "machine" of the sync tests: its own defaults file, settings, store, secret and clock, and a
// cloud account over them that talks to a FakeCloud.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "tests/Sonavel/Cloud/FakeCloud.h"

namespace sonavel::test {

// The account announces its changes on its thread's event loop; tests spin it with
// QCoreApplication::processEvents().
inline void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "sonavel_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

class CloudMachine {
public:
    struct Recorded {
        std::string title, body;
    };

    // `adjust` changes the account's services before it is made (a time limit, a page size).
    CloudMachine(FakeCloud& fake, const std::filesystem::path& folder, double debounceSeconds = 0.05,
                 std::string fullName = "Maria Souza", const std::function<void(CloudServices&)>& adjust = nullptr)
        : folder_(folder), defaults(folder / "settings.json"), settings(defaults, folder.string(), fullName),
          store(folder / "sonavel.sqlite", folder / "meetings") {
        ensureApplication();
        std::filesystem::create_directories(folder / "meetings");
        defaults.set("cloud.tokenService", fake.endpoint());
        defaults.set("cloud.documentStore", fake.endpoint());
        defaults.set("cloud.loginPage", "https://login.example.test");
        defaults.set("cloud.allowLoopbackHTTP", true);
        CloudServices s;
        s.defaults = &defaults;
        s.settings = &settings;
        s.store = &store;
        s.meetingsFolder = folder / "meetings";
        s.config = FirebaseConfig{fake.projectId, fake.apiKey, "1:app"};
        s.endpoints = CloudEndpoints::fromDefaults(defaults);
        s.readRefreshToken = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            return secret_;
        };
        s.writeRefreshToken = [this](const std::string& v) {
            std::lock_guard lock(mutex_);
            ++secretWrites_;
            if (refuseSecretWrites_) return;
            if (v.empty())
                secret_.reset();
            else
                secret_ = v;
        };
        s.alert = [this](const std::string& t, const std::string& b) {
            std::lock_guard lock(mutex_);
            alerts_.push_back({t, b});
        };
        s.notify = [this](const std::string& t, const std::string& b) {
            std::lock_guard lock(mutex_);
            notices_.push_back({t, b});
        };
        s.openURL = [this](const std::string& u) {
            std::lock_guard lock(mutex_);
            opened_.push_back(u);
        };
        s.clock = [this] {
            std::lock_guard lock(mutex_);
            return now() + offset_;
        };
        s.debounceSeconds = debounceSeconds;
        s.systemFullName = fullName;
        if (adjust) adjust(s);
        services_ = s;
        cloud = std::make_unique<Cloud>(s);
        store.setSync(cloud->syncHandle());
    }
    ~CloudMachine() {
        store.setSync(nullptr);
        store.waitForSyncRequests();
        cloud.reset();
    }

    // Signs in through the login page's callback and waits for the first full sync.
    void signIn(const std::string& refresh, const std::string& uid, const std::string& email = "maria@example.com") {
        cloud->signIn();
        auto state = cloud->pendingState().value_or("");
        cloud->handle("sonavel://auth?state=" + state + "&refresh=" + refresh + "&uid=" + uid + "&email=" + email +
                      "&name=Maria");
        settle();
    }

    // Waits until the store's reports and the sync's work (debounced pushes included) are done.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            store.waitForSyncRequests();
            cloud->sync().waitUntilIdle(true);
        }
    }

    void advanceClock(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        offset_ += by;
    }
    std::optional<std::string> secret() const {
        std::lock_guard lock(mutex_);
        return secret_;
    }
    void setSecret(std::optional<std::string> v) {
        std::lock_guard lock(mutex_);
        secret_ = std::move(v);
    }
    // A keyring that takes no write (locked, or gone), as the one of some sessions.
    void refuseSecretWrites(bool refuse) {
        std::lock_guard lock(mutex_);
        refuseSecretWrites_ = refuse;
    }
    int secretWrites() const {
        std::lock_guard lock(mutex_);
        return secretWrites_;
    }
    std::vector<Recorded> alerts() const {
        std::lock_guard lock(mutex_);
        return alerts_;
    }
    std::vector<Recorded> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    const CloudServices& services() const { return services_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::optional<std::string> secret_;
    int secretWrites_ = 0;
    bool refuseSecretWrites_ = false;
    std::vector<Recorded> alerts_, notices_;
    std::vector<std::string> opened_;
    std::chrono::seconds offset_{0};
    CloudServices services_;

public:
    platform::UserDefaults defaults;
    Settings settings;
    Store store;
    std::unique_ptr<Cloud> cloud;
};

// Another machine over a store, defaults and settings a test already has (the application's own),
// talking to the same fake cloud as `machine`; its sync is hooked to the store for its life.
class CloudBeside {
public:
    CloudBeside(CloudMachine& machine, platform::UserDefaults& defaults, Settings& settings, Store& store)
        : store_(store) {
        CloudServices s = machine.services();
        s.defaults = &defaults;
        s.settings = &settings;
        s.store = &store;
        s.meetingsFolder = Paths::support() / "meetings";
        s.readRefreshToken = [this] {
            std::lock_guard lock(mutex_);
            return secret_;
        };
        s.writeRefreshToken = [this](const std::string& v) {
            std::lock_guard lock(mutex_);
            secret_ = v.empty() ? std::nullopt : std::optional<std::string>(v);
        };
        s.alert = [](const std::string&, const std::string&) {};
        s.notify = [](const std::string&, const std::string&) {};
        s.openURL = [](const std::string&) {};
        s.clock = [] { return now(); };
        for (const char* key : {"cloud.tokenService", "cloud.documentStore", "cloud.loginPage"})
            if (auto v = machine.defaults.string(key)) defaults.set(key, *v);
        defaults.set("cloud.allowLoopbackHTTP", true);
        cloud = std::make_unique<Cloud>(s);
        store.setSync(cloud->syncHandle());
    }
    ~CloudBeside() {
        store_.setSync(nullptr);
        store_.waitForSyncRequests();
        cloud.reset();
    }

    // Signs in through the login page's callback and waits for the first full sync.
    void signIn(const std::string& refresh, const std::string& uid) {
        cloud->signIn();
        cloud->handle("sonavel://auth?state=" + cloud->pendingState().value_or("") + "&refresh=" + refresh +
                      "&uid=" + uid);
        settle();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            store_.waitForSyncRequests();
            cloud->sync().waitUntilIdle(true);
        }
    }

private:
    Store& store_;
    std::mutex mutex_;
    std::optional<std::string> secret_;

public:
    std::unique_ptr<Cloud> cloud;
};

}  // namespace sonavel::test
