#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonavel/Support/Settings.h"
#include "tests/support/TestSupport.h"

namespace sonavel::test {

// A user's knowledge-base folder made by the test: a python3 that imports "libsql" at
// ~/.local/bin (HOME points at a temporary folder), and the scripts, whose bodies the test writes.
class KnowledgeBase {
public:
    KnowledgeBase() {
        savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        savedPath_ = Settings::shared().mnemarPath();
        savedExport_ = Settings::shared().exportToMnemar();
        savedTelegram_ = Settings::shared().telegramAlerts();
        Settings::shared().setMnemarPath((home.path() / "mnemar").string());
    }
    ~KnowledgeBase() {
        setenv("HOME", savedHome_.c_str(), 1);
        Settings::shared().setMnemarPath(savedPath_);
        Settings::shared().setExportToMnemar(savedExport_);
        Settings::shared().setTelegramAlerts(savedTelegram_);
    }

    void installPython() {
        const auto lib = home.path() / "pylib";
        std::filesystem::create_directories(lib);
        std::ofstream(lib / "libsql.py") << "\n";
        const auto bin = home.path() / ".local" / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "python3") << "#!/bin/sh\nPYTHONPATH='" << lib.string() << "' exec " << python3()
                                       << " \"$@\"\n";
        std::filesystem::permissions(bin / "python3", std::filesystem::perms::owner_all);
    }
    std::filesystem::path ingest() const { return home.path() / "mnemar/.sistema/atas/bin/ingest-sonavel"; }
    std::filesystem::path relay() const { return home.path() / "mnemar/.sistema/agente/bin/telegram"; }
    void writeScript(const std::filesystem::path& file, const std::string& body) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "import json, sys, os\n" << body;
    }
    std::filesystem::path file(const std::string& name) const { return home.path() / name; }
    // An ingest script that runs `before`, marks each of its runs with an "x" in `calls` and
    // answers document `docId`.
    void writeCountingIngest(const std::filesystem::path& calls, int docId, const std::string& before = "") {
        writeScript(ingest(), before + "open(" + nlohmann::json(calls.string()).dump() + ", 'a').write('x')\n" +
                                  "print(json.dumps({'doc_id': " + std::to_string(docId) + "}))\n");
    }

    TempDir home;

private:
    std::string savedHome_;
    std::string savedPath_;
    bool savedExport_ = false;
    bool savedTelegram_ = false;
};

}  // namespace sonavel::test
