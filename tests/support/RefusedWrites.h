#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace sonavel::test {

// Makes the database refuse some changes, as a full disk or a file another program keeps busy
// would, in every connection of this process to one file, the store's among them. The change's
// transaction fails at its commit and is rolled back. The store runs no trigger a file holds, so a
// test cannot make it refuse through one.
//
// Every connection opened in the process after start-up gets the hooks that do it; they refuse
// nothing while no RefusedWrites object is alive.
class RefusedWrites {
public:
    enum Operation { inserts = 1, updates = 2, deletes = 4 };

    RefusedWrites(const std::filesystem::path& database, std::string table, int operations) {
        std::lock_guard lock(state().mutex);
        state().refused = Refusal{canonical(database), std::move(table), operations};
    }
    ~RefusedWrites() {
        std::lock_guard lock(state().mutex);
        state().refused.reset();
    }
    RefusedWrites(const RefusedWrites&) = delete;
    RefusedWrites& operator=(const RefusedWrites&) = delete;

private:
    struct Refusal {
        std::string file;
        std::string table;
        int operations = 0;
    };
    struct State {
        std::mutex mutex;
        std::optional<Refusal> refused;
        std::map<sqlite3*, bool> touched;  // whether the connection's open transaction holds a refused change
    };
    static State& state() {
        static State s;
        return s;
    }

    static std::string canonical(const std::filesystem::path& file) {
        std::error_code ec;
        auto path = std::filesystem::weakly_canonical(file, ec);
        return (ec ? file : path).string();
    }

    static void changed(void* db, int op, const char* database, const char* table, sqlite3_int64) {
        auto* connection = static_cast<sqlite3*>(db);
        const int kind = op == SQLITE_INSERT ? inserts : op == SQLITE_UPDATE ? updates : deletes;
        std::lock_guard lock(state().mutex);
        const auto& r = state().refused;
        if (!r || !(r->operations & kind) || r->table != table) return;
        const char* file = sqlite3_db_filename(connection, database);
        if (file && canonical(file) == r->file) state().touched[connection] = true;
    }

    // Non-zero turns the commit into a rollback.
    static int committing(void* db) {
        std::lock_guard lock(state().mutex);
        auto it = state().touched.find(static_cast<sqlite3*>(db));
        if (it == state().touched.end()) return 0;
        state().touched.erase(it);
        return 1;
    }

    static void rolledBack(void* db) {
        std::lock_guard lock(state().mutex);
        state().touched.erase(static_cast<sqlite3*>(db));
    }

    static int opened(sqlite3* db, char**, const sqlite3_api_routines*) {
        {
            std::lock_guard lock(state().mutex);
            state().touched.erase(db);  // a connection opened where a closed one was
        }
        sqlite3_update_hook(db, &changed, db);
        sqlite3_commit_hook(db, &committing, db);
        sqlite3_rollback_hook(db, &rolledBack, db);
        return SQLITE_OK;
    }

    static bool installed() {
        state();  // made before any connection can reach it
        return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&opened)) == SQLITE_OK;
    }
    inline static const bool kInstalled = installed();
};

}  // namespace sonavel::test
