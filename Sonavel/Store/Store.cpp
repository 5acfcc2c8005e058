#include "Sonavel/Store/Store.h"

#include <cstdint>
#include <functional>
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <sqlite3.h>

#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/SerialQueue.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

using Value = std::variant<std::monostate, std::string, double, std::int64_t>;

constexpr int kBusyTimeoutMs = 10000;

const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "CREATE TABLE IF NOT EXISTS meetings(\n  id TEXT PRIMARY KEY, started_at REAL NOT NULL, title TEXT NOT NULL,\n"
    "  status TEXT NOT NULL, json TEXT NOT NULL)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(\n  id UNINDEXED, title, notes, transcript, summary,\n"
    "  tokenize = \"unicode61 remove_diacritics 2\")",
    "CREATE TABLE IF NOT EXISTS voices(key TEXT PRIMARY KEY, json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alerted(key TEXT PRIMARY KEY, at REAL NOT NULL)",
    // The list of the newest meetings reads this index backwards instead of sorting every row.
    "CREATE INDEX IF NOT EXISTS meetings_started_at ON meetings(started_at)",
};

// Each meeting's search row has the meeting's own row number, so a save or a delete finds it
// directly (the id column of the search table has no index: looking it up reads every
// transcript). Files written before this rule, or renumbered by an outside VACUUM, are lined up
// again by realignIndex(); user_version 1 marks a file that has been.
constexpr int kIndexAlignedVersion = 1;
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kSetAlignedVersion = "PRAGMA user_version=1";
const char* const kRealignIndex[] = {
    "DROP TABLE IF EXISTS temp.fts_keep",
    // One search row per meeting (the newest), with the row number it must get.
    "CREATE TEMP TABLE fts_keep AS SELECT max(f.rowid) AS old, m.rowid AS new FROM meetings_fts f "
    "JOIN meetings m ON m.id=f.id GROUP BY m.rowid",
    "DELETE FROM meetings_fts WHERE rowid NOT IN (SELECT old FROM fts_keep)",
    "DELETE FROM fts_keep WHERE old=new",
    // Through negative numbers, so no move lands on a row that has not moved yet.
    "UPDATE meetings_fts SET rowid=-(SELECT new FROM fts_keep WHERE old=meetings_fts.rowid) "
    "WHERE rowid IN (SELECT old FROM fts_keep)",
    "UPDATE meetings_fts SET rowid=-rowid WHERE rowid<0",
    "DROP TABLE temp.fts_keep",
};

constexpr const char* kUpsertMeeting =
    "INSERT INTO meetings(id,started_at,title,status,json) VALUES(?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "started_at=excluded.started_at, title=excluded.title, status=excluded.status, json=excluded.json";
constexpr const char* kMeetingRow = "SELECT rowid FROM meetings WHERE id=?";
constexpr const char* kIndexRowAt = "SELECT 1 FROM meetings_fts WHERE rowid=?";
constexpr const char* kDeleteIndex = "DELETE FROM meetings_fts WHERE rowid=? AND id=?";
constexpr const char* kInsertIndex =
    "INSERT INTO meetings_fts(rowid,id,title,notes,transcript,summary) VALUES(?,?,?,?,?,?)";
constexpr const char* kDeleteMeeting = "DELETE FROM meetings WHERE id=?";
constexpr const char* kSelectMeeting = "SELECT json FROM meetings WHERE id=?";
constexpr const char* kListNewest = "SELECT json FROM meetings ORDER BY started_at DESC LIMIT ?";
constexpr const char* kListSearch =
    "SELECT m.json FROM meetings_fts f JOIN meetings m ON m.id=f.id WHERE meetings_fts MATCH ? "
    "ORDER BY bm25(meetings_fts) LIMIT ?";
constexpr const char* kOverlapping = "SELECT json FROM meetings WHERE started_at BETWEEN ? AND ?";
constexpr const char* kVoices = "SELECT json FROM voices";
constexpr const char* kUpsertVoice =
    "INSERT INTO voices(key,json) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET json=excluded.json";
constexpr const char* kAlerted = "SELECT key FROM alerted WHERE key=?";
constexpr const char* kMarkAlerted = "INSERT OR IGNORE INTO alerted(key,at) VALUES(?,?)";

// A user's words as a full-text expression that SQLite reads as plain text: each space-separated
// word, quotes removed, becomes a quoted prefix phrase, so operators, column filters and stray
// quotes typed by the user have no meaning.
std::string matchExpression(const std::string& trimmed) {
    std::string expr;
    std::size_t i = 0;
    while (i <= trimmed.size()) {
        std::size_t j = trimmed.find(' ', i);
        if (j == std::string::npos) j = trimmed.size();
        std::string piece;
        for (std::size_t k = i; k < j; ++k)
            if (trimmed[k] != '"') piece.push_back(trimmed[k]);
        if (!piece.empty()) {
            if (!expr.empty()) expr.push_back(' ');
            expr += "\"" + piece + "\"*";
        }
        i = j + 1;
    }
    return expr;
}

}  // namespace

struct Store::Impl {
    fs::path databaseFile;
    fs::path meetingsRoot;
    std::mutex mutex;  // the one lock over the connection
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;
    std::mutex syncMutex;
    std::shared_ptr<SyncMarks> sync = std::make_shared<SignedOutSync>();
    SerialQueue marks;  // last member: drained and stopped first

    ~Impl() { close(); }

    void close() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        statements.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    std::string message() const { return db ? sqlite3_errmsg(db) : "database not open"; }

    // Opens the connection and makes the schema; tried again by the next operation after a failure.
    bool open() {
        if (db) return true;
        // The journal files take the database's mode, so one private file keeps all of it private.
        Paths::makePrivateFile(databaseFile);
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(databaseFile.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            appLog().error(std::string("sqlite open: ") + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
            sqlite3_close_v2(handle);
            return false;
        }
        db = handle;
        // The command line and the application may write the same file at once.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        for (const char* sql : kSchema) {
            if (!run(sql, {})) {
                // Without its tables the store is of no use: give up and try again later.
                close();
                return false;
            }
        }
        std::int64_t version = 0;
        run(kUserVersion, {}, [&](sqlite3_stmt* stmt) { version = sqlite3_column_int64(stmt, 0); });
        if (version < kIndexAlignedVersion && !transaction([&] { return realignIndex(); })) {
            close();
            return false;
        }
        return true;
    }

    // Gives every search row its meeting's row number, drops rows of meetings that are gone and
    // duplicates, and marks the file as lined up. Runs inside the caller's transaction.
    bool realignIndex() {
        for (const char* sql : kRealignIndex)
            if (!run(sql, {})) return false;
        return run(kSetAlignedVersion, {});
    }

    std::optional<std::int64_t> meetingRow(const std::string& id) {
        std::optional<std::int64_t> row;
        if (!run(kMeetingRow, {id}, [&](sqlite3_stmt* stmt) { row = sqlite3_column_int64(stmt, 0); }))
            return std::nullopt;
        return row;
    }

    // Removes the search row of a meeting stored at `row`. When the row is not where it belongs
    // (the file was renumbered), the index is lined up first, then the row removed.
    bool deleteIndexRow(std::int64_t row, const std::string& id) {
        if (!run(kDeleteIndex, {row, id})) return false;
        if (sqlite3_changes(db) > 0) return true;
        return realignIndex() && run(kDeleteIndex, {row, id});
    }

    // Writes the search row of the meeting stored at `row`; `existed` says whether the meeting
    // was stored before this save (and so has a search row to replace).
    bool writeIndexRow(std::int64_t row, bool existed, const std::vector<Value>& fields) {
        if (existed) {
            if (!deleteIndexRow(row, std::get<std::string>(fields.front()))) return false;
        } else {
            bool taken = false;
            if (!run(kIndexRowAt, {row}, [&](sqlite3_stmt*) { taken = true; })) return false;
            if (taken && !realignIndex()) return false;
        }
        std::vector<Value> args{row};
        args.insert(args.end(), fields.begin(), fields.end());
        return run(kInsertIndex, args);
    }

    sqlite3_stmt* statement(const char* sql) {
        if (auto it = statements.find(sql); it != statements.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            appLog().error("sqlite prepare: " + message());
            sqlite3_finalize(stmt);
            return nullptr;
        }
        statements.emplace(sql, stmt);
        return stmt;
    }

    // Runs one statement (a constant SQL text) with its arguments; each result row goes to onRow.
    // False, with the reason logged, when it did not run to completion.
    bool run(const char* sql, const std::vector<Value>& args,
             const std::function<void(sqlite3_stmt*)>& onRow = {}) {
        if (!db) {
            appLog().error("sqlite: database not open");
            return false;
        }
        sqlite3_stmt* stmt = statement(sql);
        if (!stmt) return false;
        int index = 1;
        for (const auto& arg : args) {
            int rc = SQLITE_OK;
            if (auto* s = std::get_if<std::string>(&arg))
                rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            else if (auto* d = std::get_if<double>(&arg))
                rc = sqlite3_bind_double(stmt, index, *d);
            else if (auto* i = std::get_if<std::int64_t>(&arg))
                rc = sqlite3_bind_int64(stmt, index, *i);
            else
                rc = sqlite3_bind_null(stmt, index);
            if (rc != SQLITE_OK) {
                appLog().error("sqlite bind: " + message());
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
                return false;
            }
            ++index;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (onRow) onRow(stmt);
        bool ok = rc == SQLITE_DONE;
        if (!ok) appLog().error("sqlite step: " + message());
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok;
    }

    // Runs body inside one write transaction; rolls back when it fails.
    bool transaction(const std::function<bool()>& body) {
        if (!run("BEGIN IMMEDIATE", {})) return false;
        if (body() && run("COMMIT", {})) return true;
        if (!sqlite3_get_autocommit(db)) run("ROLLBACK", {});
        return false;
    }

    std::vector<Meeting> meetings(const char* sql, const std::vector<Value>& args) {
        std::vector<std::string> texts;
        {
            std::lock_guard lock(mutex);
            if (!open()) return {};
            run(sql, args, [&](sqlite3_stmt* stmt) {
                if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                texts.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            });
        }
        // Decoding needs no lock: other callers go on meanwhile. Long lists decode on several
        // threads, in row order.
        std::vector<std::optional<Meeting>> decoded(texts.size());
        auto decodeRange = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                try {
                    decoded[i] = Meeting::fromJSON(texts[i]);
                } catch (const JSONDecodingError&) {
                    // A row that no longer reads stays in the database and is skipped.
                }
            }
        };
        std::size_t bytes = 0;
        for (const auto& t : texts) bytes += t.size();
        std::size_t workers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                                     texts.size(), bytes / (1 << 20) + 1});
        if (workers <= 1) {
            decodeRange(0, texts.size());
        } else {
            std::vector<std::thread> pool;
            std::size_t per = (texts.size() + workers - 1) / workers;
            for (std::size_t w = 1; w < workers; ++w)
                pool.emplace_back(decodeRange, std::min(texts.size(), w * per), std::min(texts.size(), (w + 1) * per));
            decodeRange(0, std::min(texts.size(), per));
            for (auto& t : pool) t.join();
        }
        std::vector<Meeting> out;
        out.reserve(texts.size());
        for (auto& m : decoded)
            if (m) out.push_back(std::move(*m));
        return out;
    }

    void requestSync(std::function<void(SyncMarks&)> call) {
        std::shared_ptr<SyncMarks> target;
        {
            std::lock_guard lock(syncMutex);
            target = sync;
        }
        marks.post([target, call = std::move(call)] { call(*target); });
    }
};

Store& Store::shared() {
    static Store store(Paths::support() / "sonavel.sqlite", Paths::support() / "meetings");
    return store;
}

Store::Store(const fs::path& databaseFile, const fs::path& meetingsFolder) : impl_(std::make_unique<Impl>()) {
    impl_->databaseFile = databaseFile;
    impl_->meetingsRoot = meetingsFolder;
    std::lock_guard lock(impl_->mutex);
    impl_->open();
}

Store::~Store() = default;

bool Store::save(const Meeting& meeting, const std::string& /*owner*/, bool touch) {
    if (!Paths::isValidMeetingID(meeting.id)) {
        appLog().error("store: refused to save a meeting whose id is not a plain name: '" +
                       validUTF8(meeting.id.substr(0, 80)) + "'");
        return false;
    }
    Meeting copy = meeting;
    if (touch) copy.updatedAt = now();
    std::string json = copy.toJSON();
    std::string transcript;
    for (std::size_t i = 0; i < copy.segments.size(); ++i) {
        if (i) transcript.push_back(' ');
        transcript += copy.segments[i].text;
    }
    std::string summary;
    if (copy.summary) summary = *copy.summary;
    if (copy.enhancedNotes) {
        if (copy.summary) summary.push_back('\n');
        summary += *copy.enhancedNotes;
    }
    bool stored;
    {
        std::lock_guard lock(impl_->mutex);
        stored = impl_->open() && impl_->transaction([&] {
            bool existed = impl_->meetingRow(copy.id).has_value();
            if (!impl_->run(kUpsertMeeting, {copy.id, epochSeconds(copy.startedAt), copy.title,
                                             toString(copy.status), json}))
                return false;
            // The update keeps the row number of a meeting stored before.
            auto row = impl_->meetingRow(copy.id);
            return row && impl_->writeIndexRow(*row, existed, {copy.id, copy.title, copy.notes, transcript, summary});
        });
    }
    if (!stored) {
        appLog().error("store: meeting " + copy.id + " was not saved");
        return false;
    }
    if (touch && copy.status != MeetingStatus::recording) {
        impl_->requestSync([id = copy.id](SyncMarks& s) { s.markDirty(id); });
    }
    return true;
}

std::optional<Meeting> Store::meeting(const std::string& id) {
    auto found = impl_->meetings(kSelectMeeting, {id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<Meeting> Store::list(const std::string& query, int limit) {
    std::string trimmed = trimWhitespaceAndNewlines(query);
    std::string expr = matchExpression(trimmed);
    // Nothing searchable left (only quotes, say) reads as no search at all.
    if (expr.empty()) return impl_->meetings(kListNewest, {std::int64_t{limit}});
    return impl_->meetings(kListSearch, {expr, std::int64_t{limit}});
}

bool Store::deleteMeeting(const std::string& id, bool sync) {
    if (sync) impl_->requestSync([id](SyncMarks& s) { s.markDeleted(id); });
    bool removed;
    {
        std::lock_guard lock(impl_->mutex);
        removed = impl_->open() && impl_->transaction([&] {
            auto row = impl_->meetingRow(id);
            if (row && !impl_->deleteIndexRow(*row, id)) return false;
            return impl_->run(kDeleteMeeting, {id});
        });
    }
    if (!removed) appLog().error("store: meeting " + validUTF8(id.substr(0, 80)) + " was not deleted");
    if (auto folder = Paths::meetingFolderInside(impl_->meetingsRoot, id)) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
    }
    return removed;
}

std::vector<Meeting> Store::overlapping(Date start, Date end) {
    double lower = epochSeconds(start) - 21600, upper = epochSeconds(end);
    auto candidates = impl_->meetings(kOverlapping, {lower, upper});
    Date current = now();
    std::vector<Meeting> out;
    for (auto& m : candidates) {
        if (m.endedAt.value_or(current) > start && m.startedAt < end) out.push_back(std::move(m));
    }
    return out;
}

std::vector<VoiceProfile> Store::voices() {
    std::vector<std::string> texts;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open()) return {};
        impl_->run(kVoices, {}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        });
    }
    std::vector<VoiceProfile> out;
    for (const auto& t : texts) {
        try {
            out.push_back(VoiceProfile::fromJSON(t));
        } catch (const JSONDecodingError&) {
        }
    }
    return out;
}

bool Store::saveVoice(const VoiceProfile& profile, bool sync) {
    std::string json;
    try {
        json = profile.toJSON();
    } catch (const JSONEncodingError& e) {
        appLog().error(std::string("store: ") + e.what());
        return false;
    }
    bool stored;
    {
        std::lock_guard lock(impl_->mutex);
        stored = impl_->open() && impl_->run(kUpsertVoice, {profile.key, json});
    }
    if (!stored) {
        appLog().error("store: voice profile was not saved");
        return false;
    }
    if (sync) impl_->requestSync([key = profile.key](SyncMarks& s) { s.markVoice(key); });
    return true;
}

bool Store::alreadyAlerted(const std::string& key) {
    bool found = false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return false;
    impl_->run(kAlerted, {key}, [&](sqlite3_stmt*) { found = true; });
    return found;
}

bool Store::markAlerted(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    return impl_->open() && impl_->run(kMarkAlerted, {key, epochSeconds(now())});
}

void Store::setSync(std::shared_ptr<SyncMarks> sync) {
    std::lock_guard lock(impl_->syncMutex);
    impl_->sync = sync ? std::move(sync) : std::make_shared<SignedOutSync>();
}

void Store::waitForSyncRequests() { impl_->marks.waitUntilIdle(); }

}  // namespace sonavel
