#include "Sonavel/Store/Store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include <sqlite3.h>
#include <unicode/uchar.h>

#include "Platform/Foundation/UTF8.h"
#include "Platform/Foundation/Processors.h"
#include "Platform/Foundation/WorkQueue.h"
#include "Sonavel/Support/AppLog.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

using Value = std::variant<std::monostate, std::string, double, std::int64_t>;

// SQLite's page cache for this connection (negative: KiB). The default 2 MB cannot hold the
// search index's pages a search visits, so every search read them again from the file.
constexpr const char* kPageCache = "PRAGMA cache_size=-32768";

const char* const kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "CREATE TABLE IF NOT EXISTS meetings(\n"
    "  id TEXT PRIMARY KEY, started_at REAL NOT NULL, title TEXT NOT NULL, status TEXT NOT NULL,\n"
    "  json TEXT NOT NULL, ended_at REAL, audio_deleted INTEGER NOT NULL DEFAULT 0)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(\n"
    "  id UNINDEXED, title, notes, transcript, summary,\n"
    "  tokenize = \"unicode61 remove_diacritics 2\")",
    "CREATE TABLE IF NOT EXISTS voices(key TEXT PRIMARY KEY, json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alerted(key TEXT PRIMARY KEY, at REAL NOT NULL)",
    // What waits to go up to the cloud account `uid`: kind "meeting", "deleted" or "voice". One item
    // may wait for two accounts: a change made under one, then marked again under another.
    "CREATE TABLE IF NOT EXISTS cloud_pending(kind TEXT NOT NULL, id TEXT NOT NULL, uid TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL, set_aside INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(kind, id, uid))",
    // Each mark reads the highest version; a first upload queues every meeting at once.
    "CREATE INDEX IF NOT EXISTS cloud_pending_version ON cloud_pending(version)",
    // A meeting changed here and not yet uploaded keeps the copy the cloud last had, the one its
    // change started from: what another machine changed meanwhile is told from what changed here.
    // Kept for the account the change waits for: another account's cloud has a copy of its own.
    "CREATE TABLE IF NOT EXISTS cloud_base(id TEXT NOT NULL, uid TEXT NOT NULL, json TEXT NOT NULL,\n"
    "  PRIMARY KEY(id, uid))",
    // A meeting's copy sent up from a copy the cloud had (`base`), kept for a while after: another
    // machine's copy read in its place, changed before this one went up, was made without it. Kept
    // for the account it went to, through another account's session: each cloud has its own copy.
    "CREATE TABLE IF NOT EXISTS cloud_sent(id TEXT NOT NULL, uid TEXT NOT NULL, base TEXT NOT NULL,\n"
    "  sent TEXT NOT NULL, at REAL NOT NULL, PRIMARY KEY(id, uid))",
    // How far the pulls for an account had read when they brought what this file holds. The
    // settings keep the cursor too, but they may outlive the file (a backup of it put back, the
    // file removed), which then lacks what was pulled since.
    "CREATE TABLE IF NOT EXISTS cloud_cursor(uid TEXT PRIMARY KEY, at TEXT NOT NULL)",
    // Where a pull of an account that a quit or a lost link cut short had got to, in the file
    // whose contents it brought: the next start goes on from there instead of from the cursor.
    "CREATE TABLE IF NOT EXISTS cloud_resume(uid TEXT PRIMARY KEY, state TEXT NOT NULL)",
    // Pulled documents this version cannot read (written by a newer one, or by a peer that could
    // not write the meeting): how many pulls read each, and its fields, so that after a few the
    // pulls go on past it without losing it.
    "CREATE TABLE IF NOT EXISTS cloud_unread(uid TEXT NOT NULL, collection TEXT NOT NULL, id TEXT NOT NULL,\n"
    "  stamp TEXT NOT NULL, reads INTEGER NOT NULL, fields TEXT NOT NULL, PRIMARY KEY(uid, collection, id))",
    // Meetings whose times were read off a clock no time server had set: a first start before the
    // network is up may stamp them years back. Audio retention ages them from `trusted_at`, the
    // first time a clock a time server set saw them (none yet: from their own times).
    "CREATE TABLE IF NOT EXISTS clock_unset(id TEXT PRIMARY KEY, trusted_at REAL)",
    // The list of the newest meetings reads this index backwards instead of sorting every row.
    "CREATE INDEX IF NOT EXISTS meetings_started_at ON meetings(started_at)",
};

// Reads the file's schema: whether it is a database at all.
constexpr const char* kSchemaReads = "SELECT count(*) FROM sqlite_master";

// A meeting's end and whether its tracks are gone are columns of their own, so that audio retention
// finds the few finished meetings that still have tracks without reading every meeting. Files made
// before them get the columns, filled from their JSON once (a row whose JSON does not read counts
// as kept, without an end).
constexpr const char* kHasRetentionColumns =
    "SELECT count(*) FROM pragma_table_info('meetings') WHERE name='audio_deleted'";
const char* const kAddRetentionColumns[] = {
    "ALTER TABLE meetings ADD COLUMN ended_at REAL",
    "ALTER TABLE meetings ADD COLUMN audio_deleted INTEGER NOT NULL DEFAULT 0",
    "UPDATE meetings SET ended_at=unixepoch(json_extract(json,'$.endedAt')), "
    "audio_deleted=(json_extract(json,'$.audioDeleted') IS 1) WHERE json_valid(json)",
};
// Files made before an item could wait for two accounts keyed what waits by kind and id alone: a
// first upload to another account took over the items of the one signed out, and with them the
// copies their changes started from. Their tables are made again with the account in the key; a
// base goes with the account its change waited for.
constexpr const char* kPendingKeyColumns = "SELECT count(*) FROM pragma_table_info('cloud_pending') WHERE pk>0";
constexpr const char* kBaseHasAccount = "SELECT count(*) FROM pragma_table_info('cloud_base') WHERE name='uid'";
const char* const kKeyPendingByAccount[] = {
    "DROP TABLE IF EXISTS cloud_pending_new",
    "CREATE TABLE cloud_pending_new(kind TEXT NOT NULL, id TEXT NOT NULL, uid TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL, set_aside INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(kind, id, uid))",
    "INSERT INTO cloud_pending_new(kind,id,uid,version,set_aside) SELECT kind,id,uid,version,set_aside FROM cloud_pending",
    "DROP TABLE cloud_pending",
    "ALTER TABLE cloud_pending_new RENAME TO cloud_pending",
    "CREATE INDEX IF NOT EXISTS cloud_pending_version ON cloud_pending(version)",
};
const char* const kKeyBaseByAccount[] = {
    "DROP TABLE IF EXISTS cloud_base_new",
    "CREATE TABLE cloud_base_new(id TEXT NOT NULL, uid TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY(id, uid))",
    "INSERT OR IGNORE INTO cloud_base_new(id,uid,json) SELECT b.id, p.uid, b.json FROM cloud_base b "
    "JOIN cloud_pending p ON p.kind='meeting' AND p.id=b.id",
    "DROP TABLE cloud_base",
    "ALTER TABLE cloud_base_new RENAME TO cloud_base",
};

// Files made before copies sent were kept by account keyed them by meeting alone: another
// account's sign-in dropped what the one before had sent, and a copy written over it unread when
// that account came back was taken for the later change. The table is made again with the account
// in the key; each row keeps its account.
constexpr const char* kSentKeyColumns = "SELECT count(*) FROM pragma_table_info('cloud_sent') WHERE pk>0";
const char* const kKeySentByAccount[] = {
    "DROP TABLE IF EXISTS cloud_sent_new",
    "CREATE TABLE cloud_sent_new(id TEXT NOT NULL, uid TEXT NOT NULL, base TEXT NOT NULL,\n"
    "  sent TEXT NOT NULL, at REAL NOT NULL, PRIMARY KEY(id, uid))",
    "INSERT OR IGNORE INTO cloud_sent_new(id,uid,base,sent,at) SELECT id,uid,base,sent,at FROM cloud_sent",
    "DROP TABLE cloud_sent",
    "ALTER TABLE cloud_sent_new RENAME TO cloud_sent",
};

constexpr const char* kAudioKeptIndex =
    "CREATE INDEX IF NOT EXISTS meetings_audio_kept ON meetings(started_at) "
    "WHERE status='done' AND audio_deleted=0";

// Each meeting's search row has the meeting's own row number, so a save or a delete finds it
// directly (the id column of the search table has no index: looking it up reads every
// transcript). Files written before this rule, or renumbered by an outside VACUUM, are lined up
// again by realignIndex(); user_version 1 marks a file that has been.
constexpr int kIndexAlignedVersion = 1;
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kSetAlignedVersion = "PRAGMA user_version=1";
// Every meeting has its search row: this version stores the two together. A file not marked so is
// looked over once (see kUnindexed).
constexpr int kIndexCompleteVersion = 2;
constexpr const char* kSetCompleteVersion = "PRAGMA user_version=2";
// Search rows hold no character that shows nothing (see withoutInvisibles). A file not marked so
// has the rows that hold one written again, once.
constexpr int kIndexVisibleVersion = 3;
constexpr const char* kSetVisibleVersion = "PRAGMA user_version=3";
constexpr const char* kAllIndexRowTexts = "SELECT id,c0,c1,c2,c3,c4 FROM meetings_fts_content";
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

// Meetings that have no search row of their own: a file written by a version that stored a
// meeting and its search row apart, and was cut between the two, or edited by hand. A search would
// never find them.
constexpr const char* kUnindexed =
    "SELECT m.rowid FROM meetings m WHERE NOT EXISTS "
    "(SELECT 1 FROM meetings_fts_content c WHERE c.id=m.rowid AND c.c0=m.id)";
constexpr const char* kMeetingIdTitle = "SELECT id, title FROM meetings WHERE rowid=?";
// Makes the search index again from the texts the search table keeps beside it.
constexpr const char* kRebuildIndex = "INSERT INTO meetings_fts(meetings_fts) VALUES('rebuild')";

constexpr const char* kUpsertMeeting =
    "INSERT INTO meetings(id,started_at,title,status,json,ended_at,audio_deleted) VALUES(?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET started_at=excluded.started_at, title=excluded.title, "
    "status=excluded.status, json=excluded.json, ended_at=excluded.ended_at, "
    "audio_deleted=excluded.audio_deleted";
constexpr const char* kMeetingRow = "SELECT rowid FROM meetings WHERE id=?";
// A row whose JSON is damaged has no change time to read (and is no error here).
constexpr const char* kStoredUpdatedAt =
    "SELECT CASE WHEN json_valid(json) THEN json_extract(json,'$.updatedAt') END FROM meetings WHERE id=?";
constexpr const char* kIndexRowAt = "SELECT 1 FROM meetings_fts WHERE rowid=?";
// The search table's stored copy of a row (id, title, notes, transcript, summary), read directly:
// through the search table a row is found only by a full scan or a search.
constexpr const char* kIndexRowTexts = "SELECT c0,c1,c2,c3,c4 FROM meetings_fts_content WHERE id=?";
constexpr const char* kDeleteIndex = "DELETE FROM meetings_fts WHERE rowid=? AND id=?";
constexpr const char* kInsertIndex =
    "INSERT INTO meetings_fts(rowid,id,title,notes,transcript,summary) VALUES(?,?,?,?,?,?)";
constexpr const char* kDeleteMeeting = "DELETE FROM meetings WHERE id=?";
// Reads name the rows first and take the JSON only of rows not decoded already (see MeetingCache).
constexpr const char* kMeetingJSON = "SELECT json FROM meetings WHERE rowid=?";
constexpr const char* kListNewest = "SELECT rowid FROM meetings ORDER BY started_at DESC LIMIT ?";
constexpr const char* kInterrupted =
    "SELECT rowid FROM meetings WHERE status IN ('recording','processing') ORDER BY started_at DESC";
constexpr const char* kIDsNotRecording =
    "SELECT id FROM meetings WHERE status<>'recording' ORDER BY started_at DESC LIMIT ?";
// The meeting's id is taken from the search table's stored copy (its first column), not through
// the search table itself: that would read each match's whole transcript.
constexpr const char* kListSearch =
    "SELECT m.rowid FROM meetings_fts f JOIN meetings_fts_content c ON c.id=f.rowid JOIN meetings m ON m.id=c.c0 "
    "WHERE meetings_fts MATCH ? ORDER BY bm25(meetings_fts) LIMIT ?";
constexpr const char* kOverlapping = "SELECT rowid FROM meetings WHERE started_at BETWEEN ? AND ?";
// Its WHERE repeats the index's own, which is how SQLite knows it may use that index.
constexpr const char* kAudioKept =
    "SELECT rowid FROM meetings WHERE status='done' AND audio_deleted=0 AND coalesce(ended_at,started_at)<? "
    "AND id NOT IN (SELECT id FROM clock_unset WHERE trusted_at>=?) "
    "ORDER BY started_at DESC LIMIT ?";
constexpr const char* kNoteUnsetClock = "INSERT OR IGNORE INTO clock_unset(id) VALUES(?)";
constexpr const char* kClockSet = "UPDATE clock_unset SET trusted_at=? WHERE trusted_at IS NULL";
constexpr const char* kForgetUnsetClock = "DELETE FROM clock_unset WHERE id=?";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kVoices = "SELECT json FROM voices";
constexpr const char* kVoiceOf = "SELECT json FROM voices WHERE key=?";
// Read once more at the same stamp: counted; at another stamp (the document written again): anew.
constexpr const char* kNoteUnread =
    "INSERT INTO cloud_unread(uid,collection,id,stamp,reads,fields) VALUES(?,?,?,?,1,?) "
    "ON CONFLICT(uid,collection,id) DO UPDATE SET reads=CASE WHEN stamp=excluded.stamp THEN reads+1 ELSE 1 END, "
    "stamp=excluded.stamp, fields=excluded.fields";
constexpr const char* kUnreadReads = "SELECT reads FROM cloud_unread WHERE uid=? AND collection=? AND id=?";
constexpr const char* kUnreadOf =
    "SELECT collection, id, stamp, fields, reads FROM cloud_unread WHERE uid=? ORDER BY collection, id";
constexpr const char* kPullResume = "SELECT state FROM cloud_resume WHERE uid=?";
constexpr const char* kSetPullResume =
    "INSERT INTO cloud_resume(uid,state) VALUES(?,?) ON CONFLICT(uid) DO UPDATE SET state=excluded.state";
constexpr const char* kForgetPullResume = "DELETE FROM cloud_resume WHERE uid=?";
constexpr const char* kForgetPullResumes = "DELETE FROM cloud_resume";
constexpr const char* kForgetUnread = "DELETE FROM cloud_unread WHERE uid=? AND collection=? AND id=?";
constexpr const char* kUpsertVoice =
    "INSERT INTO voices(key,json) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET json=excluded.json";
// A new mark takes a version above every one in the table, so it differs from the version an
// upload under way took (that one is still there while it runs).
constexpr const char* kQueuePending =
    "INSERT INTO cloud_pending(kind,id,uid,version,set_aside) "
    "VALUES(?,?,?,(SELECT coalesce(max(version),0)+1 FROM cloud_pending),0) "
    "ON CONFLICT(kind,id,uid) DO UPDATE SET version=excluded.version, set_aside=0";
constexpr const char* kForgetMeetingUpload = "DELETE FROM cloud_pending WHERE kind='meeting' AND id=? AND uid=?";
constexpr const char* kPendingOf =
    "SELECT id, version FROM cloud_pending WHERE uid=? AND kind=? AND set_aside=0 ORDER BY id";
// Only the meetings with a base: a first upload's queue, which has none, would have every meeting's
// JSON read.
constexpr const char* kPendingChangedAfter =
    "SELECT p.id FROM cloud_pending p JOIN cloud_base b ON b.id=p.id AND b.uid=p.uid JOIN meetings m ON m.id=p.id "
    "WHERE p.uid=?1 AND p.kind='meeting' AND p.set_aside=0 AND json_valid(m.json) AND "
    "unixepoch(json_extract(m.json,'$.updatedAt'))>?2 ORDER BY p.id";
constexpr const char* kPendingCount = "SELECT count(*) FROM cloud_pending WHERE uid=? AND set_aside=0";
constexpr const char* kPendingVersion =
    "SELECT version FROM cloud_pending WHERE kind=? AND id=? AND uid=? AND set_aside=0";
constexpr const char* kForgetUpload = "DELETE FROM cloud_pending WHERE kind=? AND id=? AND uid=? AND version=?";
constexpr const char* kSetAsideUpload =
    "UPDATE cloud_pending SET set_aside=1 WHERE kind=? AND id=? AND uid=? AND version=?";
constexpr const char* kRequeueSetAside =
    "UPDATE cloud_pending SET set_aside=0, version=version+(SELECT coalesce(max(version),0) FROM cloud_pending) "
    "WHERE uid=? AND set_aside=1";
constexpr const char* kSetAsideCount = "SELECT count(*) FROM cloud_pending WHERE uid=? AND set_aside=1";
// The copy a change starts from is the stored one, taken when the meeting has no change waiting yet.
constexpr const char* kKeepSyncBase =
    "INSERT INTO cloud_base(id,uid,json) SELECT id,?2,json FROM meetings WHERE id=?1 AND NOT EXISTS("
    "SELECT 1 FROM cloud_pending WHERE kind='meeting' AND id=?1 AND uid=?2) "
    "ON CONFLICT(id,uid) DO UPDATE SET json=excluded.json";
constexpr const char* kSyncBase =
    "SELECT b.json FROM cloud_base b JOIN cloud_pending p ON p.kind='meeting' AND p.id=b.id AND p.uid=b.uid "
    "WHERE b.id=?1 AND b.uid=?2";
constexpr const char* kSetSyncBase =
    "INSERT INTO cloud_base(id,uid,json) VALUES(?,?,?) ON CONFLICT(id,uid) DO UPDATE SET json=excluded.json";
constexpr const char* kMeetingPending =
    "SELECT count(*) FROM cloud_pending WHERE kind='meeting' AND id=? AND uid=?";
constexpr const char* kForgetBasesNotPending =
    "DELETE FROM cloud_base WHERE NOT EXISTS(SELECT 1 FROM cloud_pending p WHERE p.kind='meeting' "
    "AND p.id=cloud_base.id AND p.uid=cloud_base.uid)";
// A meeting deleted here is no base of anything, for any account.
constexpr const char* kForgetBasesOf = "DELETE FROM cloud_base WHERE id=?";
constexpr const char* kForgetSyncBase = "DELETE FROM cloud_base WHERE id=? AND uid=?";
constexpr const char* kForgetUnpendingBase =
    "DELETE FROM cloud_base WHERE id=?1 AND uid=?2 AND NOT EXISTS(SELECT 1 FROM cloud_pending "
    "WHERE kind='meeting' AND id=?1 AND uid=?2)";
constexpr const char* kPulledUpTo = "SELECT at FROM cloud_cursor WHERE uid=?";
constexpr const char* kSetPulledUpTo =
    "INSERT INTO cloud_cursor(uid,at) VALUES(?,?) ON CONFLICT(uid) DO UPDATE SET at=excluded.at";
constexpr const char* kKeepSent =
    "INSERT INTO cloud_sent(id,uid,base,sent,at) VALUES(?,?,?,?,?) ON CONFLICT(id,uid) DO UPDATE SET "
    "base=excluded.base, sent=excluded.sent, at=excluded.at";
constexpr const char* kSentCopy = "SELECT base, sent, at FROM cloud_sent WHERE id=? AND uid=?";
// A meeting deleted here is no copy of anything, for any account.
constexpr const char* kForgetSent = "DELETE FROM cloud_sent WHERE id=?";
constexpr const char* kForgetSentTo = "DELETE FROM cloud_sent WHERE id=? AND uid=?";
constexpr const char* kForgetSentBefore = "DELETE FROM cloud_sent WHERE at<?";
constexpr const char* kForgetAllCursors = "DELETE FROM cloud_cursor";
constexpr const char* kForgetOtherCursors = "DELETE FROM cloud_cursor WHERE uid<>?";

std::string kindName(PendingUpload::Kind kind) {
    switch (kind) {
        case PendingUpload::Kind::meeting: return "meeting";
        case PendingUpload::Kind::deletion: return "deleted";
        case PendingUpload::Kind::voice: return "voice";
    }
    return "meeting";
}

constexpr const char* kAlerted = "SELECT key FROM alerted WHERE key=?";
constexpr const char* kMarkAlerted = "INSERT OR IGNORE INTO alerted(key,at) VALUES(?,?)";

// Whether a character of a search separates two words: any white space (tabs, line breaks,
// no-break and other Unicode spaces) and any control character, NUL included, which SQLite would
// take for the end of the expression.
bool separatesWords(char32_t c) {
    return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that show nothing (zero-width spaces and joiners, soft hyphens, byte-order marks,
// direction marks): the tokenizer reads each as the end of a word, so "reu<U+200B>nião", which
// shows as reunião, would be found by neither "reunião" nor "reuniao". They are left out of what
// is indexed and of what is searched.
bool showsNothing(char32_t c) {
    return c >= 0xAD && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Where the first character that may show nothing starts: every such character is beyond ASCII
// and Latin-1's two-byte letters before U+00AD.
std::size_t firstCandidate(std::string_view text) {
    const auto first = std::find_if(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) >= 0xC2; });
    return static_cast<std::size_t>(first - text.begin());
}

bool holdsInvisibles(std::string_view text) {
    for (std::size_t i = firstCandidate(text); i < text.size();) {
        char32_t c = 0;
        const std::size_t length = platform::utf8::decode(text, i, c);
        if (length != 0 && showsNothing(c)) return true;
        i += length == 0 ? 1 : length;
    }
    return false;
}

std::string withoutInvisibles(std::string text) {
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(firstCandidate(text));
    if (first == text.end()) return text;
    std::string out(text.begin(), first);
    out.reserve(text.size());
    std::size_t i = static_cast<std::size_t>(first - text.begin());
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = platform::utf8::decode(text, i, c);
        if (length == 0) {
            out.push_back(text[i++]);  // an ill-formed byte is left to the tokenizer, which skips it
            continue;
        }
        if (!showsNothing(c)) out.append(text, i, length);
        i += length;
    }
    return out;
}

// The most words a search carries to SQLite. A pasted page of text would otherwise cost a second
// or more per keystroke, and past this many words a meeting that holds them all is already the one
// meant.
constexpr std::size_t kMostSearchWords = 64;

// The words that decide what a search finds, in the order typed: a word repeated, or one that begins
// another word of the search, finds nothing the longer word does not, and goes. At most
// kMostSearchWords stay.
std::vector<std::string> decidingWords(std::vector<std::string> words) {
    std::vector<std::string> sorted = words;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The words that begin with a word sort right after it.
    std::vector<std::string_view> covered;
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
        if (sorted[i + 1].starts_with(sorted[i])) covered.push_back(sorted[i]);
    std::vector<std::string> kept;
    kept.reserve(kMostSearchWords);  // `seen` looks into these strings: they must not move
    std::vector<std::string_view> seen;  // sorted
    for (std::string& word : words) {
        if (kept.size() == kMostSearchWords) break;
        if (std::binary_search(covered.begin(), covered.end(), std::string_view(word))) continue;
        const auto at = std::lower_bound(seen.begin(), seen.end(), std::string_view(word));
        if (at != seen.end() && *at == word) continue;
        kept.push_back(std::move(word));
        seen.insert(std::lower_bound(seen.begin(), seen.end(), std::string_view(kept.back())), kept.back());
    }
    return kept;
}

// A user's words as a full-text expression that SQLite reads as plain text: each word, quotes
// removed, becomes a quoted prefix phrase, so operators, column filters and stray quotes typed by
// the user have no meaning.
std::string matchExpression(const std::string& trimmed) {
    std::vector<std::string> words;
    std::string piece;
    const auto endPiece = [&] {
        if (piece.empty()) return;
        words.push_back(std::move(piece));
        piece.clear();
    };
    std::size_t i = 0;
    while (i < trimmed.size()) {
        char32_t c = 0;
        const std::size_t length = platform::utf8::decode(trimmed, i, c);
        if (length == 0) {
            // An ill-formed byte is left to the tokenizer, which skips it.
            piece.push_back(trimmed[i++]);
            continue;
        }
        if (separatesWords(c)) {
            endPiece();
        } else if (c != '"' && !showsNothing(c)) {
            piece.append(trimmed, i, length);
        }
        i += length;
    }
    endPiece();
    std::string expr;
    for (const std::string& word : decidingWords(std::move(words))) {
        if (!expr.empty()) expr.push_back(' ');
        expr += "\"" + word + "\"*";
    }
    return expr;
}

// Decoded meetings by row number, so that the lists the interface reloads after every change and
// keystroke decode only the rows that changed. An entry is trusted while no other connection has
// written the file since it was read or checked: SQLite's data_version tells, and each change of it
// starts a new epoch. An entry of an older epoch is checked against the row's JSON text (its hash
// and length) before it is used again. This connection's own writes drop the entries of the rows
// they touch. Least recently used entries go first when the JSON they came from passes `capacity`.
class MeetingCache {
public:
    struct Entry {
        std::shared_ptr<const Meeting> meeting;  // none: the row's JSON does not read
        std::size_t hash = 0;
        std::size_t bytes = 0;
        std::uint64_t epoch = 0;  // the epoch the entry is known to match the row in
        std::list<std::int64_t>::iterator used;
    };

    explicit MeetingCache(std::size_t capacity) : capacity_(capacity) {}

    static std::size_t hash(std::string_view json) { return std::hash<std::string_view>{}(json); }

    Entry* find(std::int64_t row) {
        auto it = entries_.find(row);
        return it == entries_.end() ? nullptr : &it->second;
    }

    // Marks the entry as the most recently used one.
    void use(Entry& e) { used_.splice(used_.begin(), used_, e.used); }

    void put(std::int64_t row, std::shared_ptr<const Meeting> meeting, std::size_t hash, std::size_t bytes,
             std::uint64_t epoch) {
        drop(row);
        used_.push_front(row);
        entries_.emplace(row, Entry{std::move(meeting), hash, bytes, epoch, used_.begin()});
        bytes_ += bytes;
        while (bytes_ > capacity_ && !used_.empty()) drop(used_.back());
    }

    void drop(std::int64_t row) {
        auto it = entries_.find(row);
        if (it == entries_.end()) return;
        bytes_ -= it->second.bytes;
        used_.erase(it->second.used);
        entries_.erase(it);
    }

private:
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::int64_t, Entry> entries_;
    std::list<std::int64_t> used_;  // most recently used first
};

// Runs body(i) for every i in [0, count) on up to `workers` threads, each taking the next index as it
// gets free. The caller runs `alongside` meanwhile, then joins in.
void parallelFor(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& body,
                 const std::function<void()>& alongside) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < count;) body(i);
    };
    // Declared after what the helpers use: whatever happens, it drains before they go.
    std::optional<platform::WorkQueue> helpers;
    const std::size_t extra = std::min(workers, count) > 1 ? std::min(workers, count) - 1 : 0;
    if (extra > 0) {
        try {
            helpers.emplace(static_cast<unsigned>(extra));
        } catch (const std::system_error&) {
            // no threads to be had: the caller does it all
        }
    }
    if (helpers)
        for (std::size_t w = 0; w < extra; ++w) helpers->post(work);
    alongside();
    work();
    if (helpers) helpers->waitUntilIdle();
}

// What the search row of a meeting holds: id, title, notes, transcript (the segments' texts in
// their order, one space apart) and summary (the summary, then the notes of the model).
std::vector<Value> indexFields(const Meeting& m) {
    std::string transcript;
    for (std::size_t i = 0; i < m.segments.size(); ++i) {
        if (i) transcript.push_back(' ');
        transcript += m.segments[i].text;
    }
    std::string summary;
    if (m.summary) summary = *m.summary;
    if (m.enhancedNotes) {
        if (m.summary) summary.push_back('\n');
        summary += *m.enhancedNotes;
    }
    return {m.id, withoutInvisibles(m.title), withoutInvisibles(m.notes), withoutInvisibles(std::move(transcript)),
            withoutInvisibles(std::move(summary))};
}

// Decoding this much JSON pays for one more thread.
constexpr std::size_t kBytesPerWorker = 1u << 20;

std::size_t hardwareThreads() { return platform::usableProcessors(); }

}  // namespace

struct Store::Impl {
    fs::path databaseFile;
    fs::path meetingsRoot;
    std::mutex mutex;  // the one lock over the connection
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;
    MeetingCache cache;
    std::uint64_t epoch = 0;                 // counts the outside changes seen (see MeetingCache)
    std::optional<std::int64_t> dataVersion;  // as last read on this connection
    std::uint64_t ownWrites = 0;             // counts this connection's meeting writes
    std::string openError;                   // why the last open failed
    std::optional<std::string> openProblem;  // the same in the user's words, when it is known
    std::optional<std::string> lastWriteProblem;  // why the last failed statement failed, likewise
    bool indexDamaged = false;               // a statement found the search index damaged
    bool fileDamaged = false;                // a statement found the file itself damaged
    mutable std::mutex runsMutex;
    std::set<std::string> runsAskedFor;  // under runsMutex
    std::set<std::string> deletedIDs;    // the meetings this store deleted; under mutex
    std::mutex syncMutex;
    std::shared_ptr<SyncMarks> sync = std::make_shared<SignedOutSync>();
    std::function<Date()> clock = [] { return now(); };  // under syncMutex
    platform::WorkQueue marks;  // last member: drained and stopped first

    std::chrono::milliseconds busyTimeout;
    // When an open last waited out the whole wait for a file another program held. The next opens
    // within one more wait only look (the start lists and then asks why before it tells the user:
    // each would have waited again), so that the user waits once and a file let go meanwhile
    // still opens at once.
    std::optional<std::chrono::steady_clock::time_point> heldSeenAt;
    // When the last write found the file held by another connection past the whole wait, and none
    // got in since. Until one does, a write only looks for a moment: what the main thread writes
    // (the typed notes at each tick, a stop's row) is tried again at the next tick, and each try
    // would otherwise hold the window for the whole wait, again and again for as long as the other
    // holds the file; a worker's write in that wait holds the connection, so the next one would
    // wait for it and then wait again. A file let go is written at the first try.
    bool writesHeld = false;
    static constexpr std::chrono::milliseconds heldLook{100};
    int lastFailure = SQLITE_OK;  // the code of the last statement that failed

    Impl(std::size_t cacheBytes, std::chrono::milliseconds busyTimeout) : cache(cacheBytes), busyTimeout(busyTimeout) {}
    ~Impl() { close(); }

    void close() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        statements.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        dataVersion.reset();  // a new connection counts afresh
    }

    std::string message() const { return db ? sqlite3_errmsg(db) : "database not open"; }

    // A full disk, which SQLite tells as "database or disk is full" or, when the shared-memory
    // file finds no room, as a "disk I/O error".
    std::optional<std::string> diskProblem(int code) const {
        const int primary = code & 0xff;
        if (primary != SQLITE_FULL && primary != SQLITE_IOERR) return std::nullopt;
        struct statvfs st {};
        const bool noRoom = ::statvfs(databaseFile.parent_path().c_str(), &st) == 0 && st.f_bavail == 0;
        if (primary == SQLITE_FULL || noRoom) return diskFullText(databaseFile);
        return std::nullopt;
    }

    // A filesystem that takes no locks at all (an NFS home whose lock service does not answer):
    // SQLite tells each refused lock as the file being busy. Asked on a file of its own beside the
    // database, never on the database: closing any descriptor of a file ends every lock the process
    // holds on it, SQLite's shared lock among them, and another program's close would then take
    // itself for the file's last user and fold away the journal this connection still writes into.
    // Locks are the file system's, so the neighbour tells.
    bool locksRefused() const {
        const fs::path probeFile = databaseFile.string() + ".lock-probe-" + std::to_string(::getpid());
        const int fd = ::open(probeFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 1;
        int rc;
        do {
            rc = ::fcntl(fd, F_OFD_SETLK, &probe);
        } while (rc != 0 && errno == EINTR);
        const int error = rc == 0 ? 0 : errno;
        ::close(fd);
        ::unlink(probeFile.c_str());
        return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
    }

    // A filesystem that cannot map files shared into memory (some network and FUSE mounts): SQLite
    // keeps the journal's index in such a map beside the database, and tells its refusal as a bare
    // "disk I/O error" at every read and write.
    std::optional<std::string> sharedMemoryProblem(int code) const {
        if (code != SQLITE_IOERR_SHMMAP && code != SQLITE_IOERR_SHMOPEN && code != SQLITE_IOERR_SHMSIZE)
            return std::nullopt;
        return "o banco de dados " + databaseFile.string() +
               " fica num sistema de arquivos que não permite mapear arquivos na memória (alguns discos de rede "
               "ou FUSE), e sem isso nada pode ser lido nem salvo nele; aponte XDG_DATA_HOME para uma pasta num "
               "disco local";
    }

    // Another process (a second copy of the app on a shared home, a database tool) that holds the
    // file longer than the wait allows: SQLite's "database is locked" names neither the file nor
    // what to do.
    std::optional<std::string> busyProblem(int code) const {
        const int primary = code & 0xff;
        if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return std::nullopt;
        if (locksRefused())
            return "o banco de dados " + databaseFile.string() +
                   " fica num sistema de arquivos que não permite travar arquivos (um NFS sem o serviço de travas, "
                   "por exemplo), e sem isso nada pode ser lido nem salvo nele; ligue as travas desse sistema de "
                   "arquivos ou aponte XDG_DATA_HOME para uma pasta num disco local";
        return "o banco de dados " + databaseFile.string() + " está bloqueado por outro programa há mais de " +
               std::to_string((busyTimeout.count() + 999) / 1000) + " s; tente de novo quando ele o liberar";
    }

    std::string damagedText() const {
        return "o banco de dados " + databaseFile.string() +
               " está danificado: algumas reuniões podem não aparecer nem ser salvas. Guarde uma cópia do arquivo "
               "antes de tentar consertá-lo";
    }

    // SQLite says only "unable to open database file" of a folder it may not write: the folder,
    // or the file, that stands in the way.
    std::optional<std::string> writeProblem() const {
        if (auto problem = Paths::whyNotWritable(databaseFile.parent_path(), true)) return problem;
        return Paths::whyNotWritable(databaseFile, false);
    }

    // Writes all the connection holds into a new file `target`, by SQLite's backup; 0, or the
    // system's error code when it could not (the partial file is removed then).
    int copyInto(const fs::path& target) {
        ::unlink(target.c_str());
        Paths::makePrivateFile(target);
        sqlite3* copy = nullptr;
        int rc = sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main")) {
                rc = sqlite3_backup_step(backup, -1);
                const int finished = sqlite3_backup_finish(backup);
                rc = rc == SQLITE_DONE ? finished : (rc == SQLITE_OK ? SQLITE_ERROR : rc);
            } else {
                rc = sqlite3_errcode(copy);
            }
        }
        const int systemCode = copy && rc != SQLITE_OK ? sqlite3_system_errno(copy) : 0;
        sqlite3_close_v2(copy);
        if (rc == SQLITE_OK) return 0;
        ::unlink(target.c_str());
        ::unlink((target.string() + "-journal").c_str());
        return systemCode != 0 ? systemCode : rc == SQLITE_FULL ? ENOSPC : EIO;
    }

    // Where what a connection held waits to be taken into the file at the path (see
    // takeOverIfReplaced): beside the database, one file per hand-over, written under a name of
    // its own first so that no open takes in a copy half made.
    static constexpr std::string_view kCarriedMark = ".carried-";
    fs::path carryName(std::string_view mark) const {
        static std::atomic<unsigned> count{0};
        return databaseFile.string() + std::string(mark) + std::to_string(::getpid()) + "-" +
               std::to_string(count++);
    }

    // Another file at the database's path than the one the connection holds open: the data folder
    // removed (or moved away) and made again meanwhile, by another process of the app (a second
    // start, the command line) or by the user putting a copy in its place. What this connection
    // would write from then on would go into a file nobody opens again, a meeting's result with it,
    // reported stored. What it holds is kept in a carried file beside the database, the connection
    // is closed, and open() then opens the file at the path and takes in from the carried one what
    // that file lacks. False when it could not be kept: the operation fails, the connection stays,
    // and the next one tries again.
    bool takeOverIfReplaced() {
        int moved = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return true;
        // Nothing was written through a connection that could only read.
        if (sqlite3_db_readonly(db, "main") != 1) {
            const fs::path partial = carryName(".carrying-");
            int code = copyInto(partial);
            const fs::path carried = carryName(kCarriedMark);
            if (code == 0 && ::rename(partial.c_str(), carried.c_str()) != 0) {
                code = errno;
                ::unlink(partial.c_str());
            }
            if (code != 0) {
                openError = std::string("replaced while open and not taken over: ") + std::strerror(code);
                openProblem = "o banco de dados " + databaseFile.string() +
                              " foi trocado por outro arquivo com o Sonavel aberto e não consegui guardar o que o "
                              "antigo tinha (" + std::strerror(code) +
                              "); nada novo pode ser salvo até que a pasta dele possa ser gravada de novo";
                lastWriteProblem = openProblem;
                appLog().error("store: " + databaseFile.string() + ": " + openError);
                return false;
            }
        }
        close();
        appLog().error("store: " + databaseFile.string() +
                       " was replaced while open; the file now at the path is used, with what only the old one held");
        return true;
    }

    // What a process cut off (killed, crashed, the machine down) left beside the database under
    // the store's own names and never removed: a hand-over copy it was still writing
    // (".carrying-<pid>-<n>", with its journal) and its lock probe (".lock-probe-<pid>"). Each is
    // only a copy or an empty file, yet one more stays with each such end. Removed only when the
    // process is gone and the file has not been written for a while: one another machine writes
    // into a shared folder, whose process this one cannot see, is still being written.
    void sweepLeftovers() {
        constexpr auto quietFor = std::chrono::minutes(10);
        const std::string base = databaseFile.filename().string();
        // The pid that ends the name's numbered part, or 0 when the rest is not ours.
        const auto pidOf = [](std::string_view rest, bool numbered) -> pid_t {
            for (const char* end : {"-journal", "-wal", "-shm"}) {
                if (numbered && rest.ends_with(end)) {
                    rest.remove_suffix(std::strlen(end));
                    break;
                }
            }
            const std::size_t dash = rest.find('-');
            if (numbered != (dash != std::string_view::npos)) return 0;
            const std::string_view pid = rest.substr(0, dash);
            const std::string_view count = numbered ? rest.substr(dash + 1) : std::string_view("0");
            const auto digits = [](std::string_view t) {
                return !t.empty() && t.size() <= 10 &&
                       std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
            };
            if (!digits(pid) || !digits(count)) return 0;
            const long long value = std::stoll(std::string(pid));
            return value > 0 && value <= std::numeric_limits<pid_t>::max() ? pid_t(value) : 0;
        };
        std::error_code ec;
        for (auto it = fs::directory_iterator(databaseFile.parent_path(), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            pid_t pid = 0;
            for (const auto& [mark, numbered] : {std::pair{".carrying-", true}, std::pair{".lock-probe-", false}}) {
                const std::string prefix = base + mark;
                if (name.size() > prefix.size() && name.starts_with(prefix))
                    pid = pidOf(std::string_view(name).substr(prefix.size()), numbered);
            }
            if (pid == 0 || pid == ::getpid()) continue;
            if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask about
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto written = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (std::chrono::system_clock::now() - written < quietFor) continue;
            if (::unlink(it->path().c_str()) == 0)
                appLog().error("store: removed " + it->path().string() + ", left by a process that ended");
        }
    }

    // Takes into the open file what the carried files beside it hold and it lacks: the meetings
    // it does not have (with their search rows and what waits to upload them), voices, alert marks,
    // deletions still to upload. What both hold stays as this file has it: it was written after the
    // hand-over. A carried file is removed once taken in; one that cannot be stays for the next open.
    void takeInCarried() {
        const std::string prefix = databaseFile.filename().string() + std::string(kCarriedMark);
        std::vector<fs::path> carried;
        std::error_code ec;
        for (auto it = fs::directory_iterator(databaseFile.parent_path(), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm") &&
                !name.ends_with("-journal"))
                carried.push_back(it->path());
        }
        std::sort(carried.begin(), carried.end());
        const auto removeCarried = [](const fs::path& file) {
            for (const char* end : {"", "-wal", "-shm", "-journal"}) ::unlink((file.string() + end).c_str());
        };
        // A hand-over's file is whole before it takes its name, so an empty one holds nothing: it is
        // what the attach makes at the name of one another process took in and removed after this
        // one listed the folder. Kept, every later open would fail on it again.
        const auto removedIfEmpty = [&](const fs::path& file) {
            std::error_code sizeError;
            if (fs::file_size(file, sizeError) != 0 || sizeError) return false;
            removeCarried(file);
            return true;
        };
        for (const fs::path& file : carried) {
            if (removedIfEmpty(file)) continue;
            if (!attachCarried(file)) {
                (void)removedIfEmpty(file);
                continue;
            }
            const bool taken = transaction([&] { return takeIn(); });
            if (!taken) appLog().error("store: could not take in " + file.string() + ": " + message());
            (void)sqlite3_exec(db, "DROP TABLE IF EXISTS temp.carried_ids", nullptr, nullptr, nullptr);
            (void)sqlite3_exec(db, "DROP TABLE IF EXISTS temp.carried_voices", nullptr, nullptr, nullptr);
            (void)sqlite3_exec(db, "DETACH DATABASE carried", nullptr, nullptr, nullptr);
            if (!taken) {
                (void)removedIfEmpty(file);
                continue;
            }
            ++ownWrites;
            removeCarried(file);
            appLog().error("store: took in what " + file.string() + " held");
        }
    }

    bool attachCarried(const fs::path& file) {
        sqlite3_stmt* stmt = nullptr;
        bool ok = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS carried", -1, &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_bind_text(stmt, 1, file.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
        if (!ok) appLog().error("store: could not open " + file.string() + ": " + message());
        return ok;
    }

    // Inside the caller's transaction, with the carried file attached as "carried".
    bool takeIn() {
        const char* const bulk[] = {
            "CREATE TEMP TABLE carried_ids AS SELECT id FROM carried.meetings WHERE id NOT IN "
            "(SELECT id FROM main.meetings)",
            "CREATE TEMP TABLE carried_voices AS SELECT key FROM carried.voices WHERE key NOT IN "
            "(SELECT key FROM main.voices)",
            "INSERT INTO main.meetings(id,started_at,title,status,json,ended_at,audio_deleted) "
            "SELECT id,started_at,title,status,json,ended_at,audio_deleted FROM carried.meetings "
            "WHERE id IN (SELECT id FROM temp.carried_ids)",
            "INSERT INTO main.voices(key,json) SELECT key,json FROM carried.voices "
            "WHERE key IN (SELECT key FROM temp.carried_voices)",
            "INSERT OR IGNORE INTO main.alerted(key,at) SELECT key,at FROM carried.alerted",
            // Above every version this file has: none of them is an upload of these under way.
            "INSERT OR IGNORE INTO main.cloud_pending(kind,id,uid,version,set_aside) "
            "SELECT kind,id,uid,version+(SELECT coalesce(max(version),0) FROM main.cloud_pending),set_aside "
            "FROM carried.cloud_pending WHERE (kind='meeting' AND id IN (SELECT id FROM temp.carried_ids)) OR "
            "(kind='voice' AND id IN (SELECT key FROM temp.carried_voices)) OR "
            "(kind='deleted' AND id NOT IN (SELECT id FROM main.meetings))",
            "INSERT OR IGNORE INTO main.cloud_base(id,uid,json) SELECT id,uid,json FROM carried.cloud_base "
            "WHERE id IN (SELECT id FROM temp.carried_ids)",
            "INSERT OR IGNORE INTO main.cloud_sent(id,uid,base,sent,at) SELECT id,uid,base,sent,at FROM "
            "carried.cloud_sent WHERE id IN (SELECT id FROM temp.carried_ids)",
        };
        for (const char* sql : bulk)
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        std::vector<std::int64_t> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT m.rowid FROM main.meetings m JOIN temp.carried_ids c ON c.id=m.id", -1,
                               &stmt, nullptr) != SQLITE_OK)
            return false;
        while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        for (std::int64_t row : rows) {
            const std::optional<std::vector<Value>> fields = storedIndexFields(row);
            if (fields && !writeIndexRow(row, false, *fields)) return false;
        }
        return true;
    }

    // The search row of the meeting stored at `row`, from its JSON (or, when that does not read,
    // from its id and title columns); nothing when the row has no id to join on.
    std::optional<std::vector<Value>> storedIndexFields(std::int64_t row) {
        std::optional<std::string> id;
        std::string title;
        run(kMeetingIdTitle, {row}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
            id.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            if (const auto* t = sqlite3_column_text(stmt, 1))
                title.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
        });
        if (!id) return std::nullopt;
        std::vector<Value> fields{*id, title, std::string(), std::string(), std::string()};
        run(kMeetingJSON, {row}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
            try {
                fields = indexFields(Meeting::fromJSON(
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))));
            } catch (const JSONDecodingError&) {
                // Found by its title, as the list shows it.
            }
        });
        // The row's id is what a search joins on, whatever the JSON says.
        fields.front() = *id;
        return fields;
    }

    // The database file removed under the open connection (its folder deleted by hand: a user
    // cleaning ~/.local/share during a call). The connection would go on writing into a file
    // nobody can open again, and all stored from then on, the recording under way included, would
    // be gone at the next start, its tracks (which their writers put back) left with no row. What
    // the connection holds is written back in its place, as the writers do with their tracks; the
    // connection then opens that. False when it could not be put back: the operation fails then,
    // rather than keep what nobody will read, and the next one tries again.
    bool putBackIfRemoved() {
        struct stat st {};
        // A file where its folder was counts as the folder gone.
        if (::stat(databaseFile.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return true;
        const auto cannot = [&](int code) {
            openError = std::string("removed while open and not put back: ") + std::strerror(code);
            openProblem = "o banco de dados " + databaseFile.string() +
                          " foi apagado com o Sonavel aberto e não consegui pô-lo de volta (" + std::strerror(code) +
                          "); nada novo pode ser salvo até que a pasta dele possa ser gravada de novo";
            lastWriteProblem = openProblem;
            appLog().error("store: " + databaseFile.string() + ": " + openError);
            return false;
        };
        // The folders that went with it, made again as the owner's only.
        std::vector<fs::path> missing;
        for (auto folder = databaseFile.parent_path(); !folder.empty() && ::access(folder.c_str(), F_OK) != 0;
             folder = folder.parent_path()) {
            if (folder == folder.parent_path()) break;
            missing.push_back(folder);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return cannot(errno);
        const fs::path copyFile = databaseFile.string() + ".putback";
        if (const int code = copyInto(copyFile)) return cannot(code);
        // In place before the removed file's connection closes: its journal files, which it
        // removes by name, are not yet there for the copy.
        if (::rename(copyFile.c_str(), databaseFile.c_str()) != 0) {
            const int code = errno;
            ::unlink(copyFile.c_str());
            return cannot(code);
        }
        close();
        appLog().error("store: " + databaseFile.string() + " was removed while open; put back with all it held");
        return true;
    }

    // The file may come from elsewhere (a backup put back, another machine's copy, a shared
    // folder) and carry triggers and views of its own, which SQLite would run on our writes: one
    // that empties a table at each save would lose the user's meetings. The store uses neither, so
    // none runs; nor may the schema call functions or change the file's own structure.
    void runsNoSQLOfTheFile() {
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    }

    // Opens the connection and makes the schema; tried again by the next operation after a failure.
    bool open() {
        if (db && !putBackIfRemoved()) return false;
        if (db && !takeOverIfReplaced()) return false;
        if (db) return true;
        // The journal files take the database's mode, so one private file keeps all of it private.
        Paths::makePrivateFile(databaseFile);
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(databaseFile.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            openError = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
            appLog().error("sqlite open: " + openError);
            sqlite3_close_v2(handle);
            openProblem = writeProblem();
            return false;
        }
        db = handle;
        runsNoSQLOfTheFile();
        const bool justSeenHeld =
            heldSeenAt && std::chrono::steady_clock::now() - *heldSeenAt < busyTimeout;
        // The command line and the application may write the same file at once.
        sqlite3_busy_timeout(db, justSeenHeld ? 0 : static_cast<int>(busyTimeout.count()));
        // Without its tables the store is of no use: give up and try again later.
        auto fail = [&] {
            openError = message();
            const int code = sqlite3_extended_errcode(db);
            openProblem = diskProblem(code);
            if (!openProblem) openProblem = writeProblem();
            if (!openProblem) openProblem = sharedMemoryProblem(code);
            if (!openProblem) openProblem = busyProblem(code);
            if (!justSeenHeld && busyProblem(code)) heldSeenAt = std::chrono::steady_clock::now();
            close();
            return false;
        };
        // Setting the cache reads the schema: on a file another program holds, it has waited out the
        // whole wait already, and the next statement would wait it out again.
        if (!run(kPageCache, {})) return fail();
        if (justSeenHeld) sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
        heldSeenAt.reset();
        // A file the user may only read (carried over from another account) cannot be brought up to
        // date: an older one lists and is searched as it stands, and openFailure() tells why nothing
        // new is kept. What it lacks (the cloud queue, the end and audio columns) fails only the
        // operations that need it. A file that is not a database still fails here.
        if (sqlite3_db_readonly(db, "main") == 1) {
            if (!run(kSchemaReads, {})) return fail();
            openError.clear();
            openProblem.reset();
            return true;
        }
        for (const char* sql : kSchema)
            if (!run(sql, {})) return fail();
        if (!hasRetentionColumns() &&
            !transaction([&] { return hasRetentionColumns() || addRetentionColumns(); }))
            return fail();
        if (!run(kAudioKeptIndex, {})) return fail();
        if (!pendingKeyedByAccount() && !transaction([&] { return pendingKeyedByAccount() || keyPendingByAccount(); }))
            return fail();
        if (!sentKeyedByAccount() && !transaction([&] { return sentKeyedByAccount() || keySentByAccount(); }))
            return fail();
        std::int64_t version = number(kUserVersion);
        if (version < kIndexAlignedVersion && !transaction([&] { return realignIndex(); })) return fail();
        openError.clear();
        openProblem.reset();
        // What a connection held when the file at the path was replaced under it, here or in another
        // process that ended before it could open this one.
        takeInCarried();
        sweepLeftovers();
        // Not a reason to give up the store: the meetings still read, and the next open tries again.
        if (version < kIndexCompleteVersion) {
            (void)indexUnindexed();
            version = number(kUserVersion);
        }
        if (version >= kIndexCompleteVersion && version < kIndexVisibleVersion) (void)reindexInvisibles();
        return true;
    }

    // Writes again, without the characters that show nothing, the search rows that hold one (made
    // before they were left out); then marks the file.
    bool reindexInvisibles() {
        return transaction([&] {
            // Row number, then the row's texts as they are to be written.
            std::vector<std::vector<Value>> rewritten;
            const auto column = [](sqlite3_stmt* stmt, int c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
            };
            const bool read = run(kAllIndexRowTexts, {}, [&](sqlite3_stmt* stmt) {
                bool holds = false;
                for (int c = 2; c <= 5 && !holds; ++c) holds = holdsInvisibles(column(stmt, c));
                if (!holds) return;
                std::vector<Value> args{sqlite3_column_int64(stmt, 0), std::string(column(stmt, 1))};
                for (int c = 2; c <= 5; ++c) args.emplace_back(withoutInvisibles(std::string(column(stmt, c))));
                rewritten.push_back(std::move(args));
            });
            if (!read) return false;
            for (const auto& args : rewritten) {
                if (!run(kDeleteIndex, {args[0], args[1]})) return false;
                if (!run(kInsertIndex, args)) return false;
            }
            return run(kSetVisibleVersion, {});
        });
    }

    std::vector<std::int64_t> unindexedRows() {
        std::vector<std::int64_t> rows;
        run(kUnindexed, {}, [&](sqlite3_stmt* stmt) { rows.push_back(sqlite3_column_int64(stmt, 0)); });
        return rows;
    }

    // Gives every meeting without a search row one, from its JSON (or, when that does not read,
    // from its id and title columns), once the index is lined up; then marks the file.
    bool indexUnindexed() {
        return transaction([&] {
            if (unindexedRows().empty()) return run(kSetCompleteVersion, {});
            if (!realignIndex()) return false;
            for (std::int64_t row : unindexedRows()) {
                const std::optional<std::vector<Value>> fields = storedIndexFields(row);
                if (!fields) continue;  // a row no search joins on
                std::vector<Value> args{row};
                args.insert(args.end(), fields->begin(), fields->end());
                if (!run(kInsertIndex, args)) return false;
            }
            return run(kSetCompleteVersion, {});
        });
    }

    // The first column of a statement's row (a count, a version): 0 when it reads none.
    std::int64_t number(const char* sql) {
        std::int64_t n = 0;
        run(sql, {}, [&](sqlite3_stmt* stmt) { n = sqlite3_column_int64(stmt, 0); });
        return n;
    }

    // Runs the statements in order, up to the first that fails; true when all ran.
    bool runAll(std::span<const char* const> sqls) {
        for (const char* sql : sqls)
            if (!run(sql, {})) return false;
        return true;
    }

    bool pendingKeyedByAccount() { return number(kPendingKeyColumns) == 3 && number(kBaseHasAccount) > 0; }

    // Inside the caller's transaction, as addRetentionColumns. The bases first: they take their
    // account from the queue as it stands.
    bool keyPendingByAccount() {
        if (number(kBaseHasAccount) == 0 && !runAll(kKeyBaseByAccount)) return false;
        return number(kPendingKeyColumns) == 3 || runAll(kKeyPendingByAccount);
    }

    bool sentKeyedByAccount() { return number(kSentKeyColumns) == 2; }

    // Inside the caller's transaction, as addRetentionColumns.
    bool keySentByAccount() { return runAll(kKeySentByAccount); }

    bool hasRetentionColumns() { return number(kHasRetentionColumns) > 0; }

    // Inside the caller's transaction, so that of two processes opening an older file at once only
    // the first adds the columns.
    bool addRetentionColumns() { return runAll(kAddRetentionColumns); }

    // Gives every search row its meeting's row number, drops rows of meetings that are gone and
    // duplicates, and marks the file as lined up. Runs inside the caller's transaction.
    bool realignIndex() { return runAll(kRealignIndex) && run(kSetAlignedVersion, {}); }

    // After a statement found the search index damaged (a file cut while it was written, or
    // restored in part), makes the index again from the texts kept beside it, so that saves,
    // deletes and searches, which all go through it, work again. True when it was made again.
    bool repairDamagedIndex() {
        if (!indexDamaged || !db) return false;
        indexDamaged = false;
        appLog().error("store: the search index is damaged; it is made again from the stored texts");
        return transaction([&] { return run(kRebuildIndex, {}); });
    }

    // The change time of the stored copy, read without decoding the whole meeting.
    std::optional<Date> storedUpdatedAt(const std::string& id) {
        std::optional<Date> at;
        if (!open()) return at;
        run(kStoredUpdatedAt, {id}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
            at = parseISO8601(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
        });
        return at;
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

    // Whether the search row at `row` already holds exactly these texts (id, title, notes,
    // transcript, summary), as kept in the search table's stored copy.
    bool indexRowHolds(std::int64_t row, const std::vector<Value>& fields) {
        bool same = false;
        run(kIndexRowTexts, {row}, [&](sqlite3_stmt* stmt) {
            same = true;
            for (int c = 0; c < 5 && same; ++c) {
                if (sqlite3_column_type(stmt, c) != SQLITE_TEXT) {
                    same = false;
                    break;
                }
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                same = text && std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))) ==
                                   std::get<std::string>(fields[static_cast<std::size_t>(c)]);
            }
        });
        return same;
    }

    // Writes the search row of the meeting stored at `row`; `existed` says whether the meeting
    // was stored before this save (and so has a search row to replace).
    bool writeIndexRow(std::int64_t row, bool existed, const std::vector<Value>& fields) {
        if (existed) {
            // Most saves change no searchable text (a speaker named, an export noted, a status):
            // rewriting the row would index the whole transcript again for nothing.
            if (indexRowHolds(row, fields)) return true;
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
        if (!ok) {
            appLog().error("sqlite step: " + message());
            const int code = sqlite3_extended_errcode(db);
            lastFailure = code;
            lastWriteProblem = diskProblem(code);
            if (!lastWriteProblem && ((code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN))
                lastWriteProblem = writeProblem();
            if (!lastWriteProblem) lastWriteProblem = sharedMemoryProblem(code);
            if (!lastWriteProblem) lastWriteProblem = busyProblem(code);
            if (code == SQLITE_CORRUPT_VTAB) {
                indexDamaged = true;  // made again from its texts (see repairDamagedIndex)
            } else if ((code & 0xff) == SQLITE_CORRUPT) {
                // Pages of the file itself: SQLite reads what it can around them, so the lists come
                // out short without a word unless it is said.
                fileDamaged = true;
                lastWriteProblem = damagedText();
            }
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok;
    }

    // Runs body inside one write transaction; rolls back when it fails.
    bool transaction(const std::function<bool()>& body) {
        const bool looking = writesHeld;
        if (looking) sqlite3_busy_timeout(db, static_cast<int>(std::min(heldLook, busyTimeout).count()));
        const bool begun = run("BEGIN IMMEDIATE", {});
        if (looking) sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
        if (!begun) {
            if ((lastFailure & 0xff) == SQLITE_BUSY) writesHeld = true;
            return false;
        }
        writesHeld = false;
        if (body() && run("COMMIT", {})) return true;
        if (!sqlite3_get_autocommit(db)) run("ROLLBACK", {});
        return false;
    }

    // Runs body inside one read transaction, so that what it reads is one state of the file.
    bool readTransaction(const std::function<bool()>& body) {
        if (!run("BEGIN", {})) return false;
        bool ok = body();
        if (!run("COMMIT", {}) && !sqlite3_get_autocommit(db)) run("ROLLBACK", {});
        return ok;
    }

    // Starts a new epoch when another connection has written the file since the last look. Inside
    // a read transaction, after its first read: the value belongs to the state being read.
    void noteOutsideWrites() {
        std::optional<std::int64_t> version;
        run(kDataVersion, {}, [&](sqlite3_stmt* stmt) { version = sqlite3_column_int64(stmt, 0); });
        if (!version || version != dataVersion) ++epoch;
        dataVersion = version;
    }

    // After this connection wrote the meeting stored at `row` (or tried to).
    void wroteRow(std::optional<std::int64_t> row) {
        ++ownWrites;
        if (row) cache.drop(*row);
    }

    // The meetings at the row numbers `sql` gives, in its order; rows that do not read are skipped.
    std::vector<Meeting> meetings(const char* sql, const std::vector<Value>& args) {
        // One result row: its meeting as decoded before, or the JSON text still to decode.
        struct Slot {
            std::int64_t row = 0;
            std::shared_ptr<const Meeting> meeting;
            bool decode = false;
            std::string json;  // freed once decoded
            std::size_t hash = 0;
            std::size_t bytes = 0;
        };
        std::vector<Slot> slots;
        std::uint64_t readEpoch = 0, writesBefore = 0;
        {
            std::lock_guard lock(mutex);
            if (!open()) return {};
            readTransaction([&] {
                // A statement that stops early gives the rows it reached.
                run(sql, args, [&](sqlite3_stmt* stmt) { slots.emplace_back().row = sqlite3_column_int64(stmt, 0); });
                noteOutsideWrites();
                for (auto& slot : slots) {
                    auto* entry = cache.find(slot.row);
                    if (entry && entry->epoch == epoch) {
                        cache.use(*entry);
                        slot.meeting = entry->meeting;
                        slot.bytes = entry->bytes;
                        continue;
                    }
                    const std::optional<std::string> json = meetingJSON(slot.row);
                    if (!json) continue;
                    slot.hash = MeetingCache::hash(*json);
                    slot.bytes = json->size();
                    if (entry && entry->hash == slot.hash && entry->bytes == slot.bytes) {
                        entry->epoch = epoch;
                        cache.use(*entry);
                        slot.meeting = entry->meeting;
                        continue;
                    }
                    slot.decode = true;
                    slot.json = std::move(*json);
                }
                return true;
            });
            readEpoch = epoch;
            writesBefore = ownWrites;
        }
        // Decoding and copying need no lock: other callers go on meanwhile. Rows to decode are shared
        // among threads when there is much of them; the caller copies the meetings decoded before
        // meanwhile (copying is quick and would only wait for threads to be scheduled).
        std::vector<std::optional<Meeting>> copies(slots.size());
        std::vector<std::size_t> toDecode;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].decode) continue;
            toDecode.push_back(i);
            bytes += slots[i].bytes;
        }
        parallelFor(
            toDecode.size(), std::min(hardwareThreads(), bytes / kBytesPerWorker + 1),
            [&](std::size_t k) {
                std::size_t i = toDecode[k];
                auto& slot = slots[i];
                try {
                    slot.meeting = std::make_shared<const Meeting>(Meeting::fromJSON(slot.json));
                    copies[i].emplace(*slot.meeting);
                } catch (const JSONDecodingError&) {
                    // A row that no longer reads stays in the database and is skipped.
                }
                std::string().swap(slot.json);
            },
            [&] {
                for (std::size_t i = 0; i < slots.size(); ++i)
                    if (!slots[i].decode && slots[i].meeting) copies[i].emplace(*slots[i].meeting);
            });
        {
            std::lock_guard lock(mutex);
            // A write of this connection meanwhile may have changed one of these rows: keep none.
            if (ownWrites == writesBefore) {
                // Last rows first, so the first ones (the newest, the best matches) stay longest.
                for (auto it = slots.rbegin(); it != slots.rend(); ++it)
                    if (it->decode) cache.put(it->row, it->meeting, it->hash, it->bytes, readEpoch);
            }
        }
        std::vector<Meeting> out;
        out.reserve(copies.size());
        for (auto& m : copies)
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

    // A change's time: the sync's, else this machine's. Asked before the store's lock is taken.
    Date changeTime() {
        std::shared_ptr<SyncMarks> target;
        std::function<Date()> own;
        {
            std::lock_guard lock(syncMutex);
            target = sync;
            own = clock;
        }
        if (auto t = target->changeTime()) return *t;
        return own();
    }

    // Asked before the store's lock is taken: the sync takes its own locks to answer.
    std::optional<std::string> pendingAccount() {
        std::shared_ptr<SyncMarks> target;
        {
            std::lock_guard lock(syncMutex);
            target = sync;
        }
        return target->pendingAccount();
    }

    // Marks one item for `uid` inside the caller's transaction; a meeting's deletion replaces its
    // upload.
    bool queue(PendingUpload::Kind kind, const std::string& id, const std::string& uid) {
        if (kind == PendingUpload::Kind::deletion && !run(kForgetMeetingUpload, {id, uid})) return false;
        return run(kQueuePending, {kindName(kind), id, uid});
    }

    // Inside the caller's transaction; a failure here leaves the change itself stored. True when
    // the item waits for the account now.
    bool queueInside(PendingUpload::Kind kind, const std::string& id, const std::optional<std::string>& account) {
        return account && queue(kind, id, *account);
    }

    // Inside the caller's transaction: the meeting's row and search row, and its upload queued
    // for the account when it is not recording. `row` becomes the row written.
    bool writeMeeting(const Meeting& m, const std::optional<std::string>& account, bool& queued,
                      std::optional<std::int64_t>& row);

    // Store::saveVoice, and Store::saveVoiceOver when `read` is given.
    SaveOver saveVoice(const VoiceProfile& profile, bool sync, const std::optional<VoiceProfile>* read);
    // The JSON stored under a voice key, when it holds text.
    std::optional<std::string> voiceJSON(const std::string& key);
    // Store::save, and Store::saveOver when `read` is given.
    SaveOver save(const Meeting& meeting, bool touch, const std::optional<Meeting>* read, bool unlessDeleted = false);
    // Inside the caller's transaction: whether the meeting stored now is `read`.
    bool sameAsStored(const std::string& id, const std::optional<Meeting>& read);
    // A row's JSON, when it holds text.
    std::optional<std::string> meetingJSON(std::int64_t row);
    // The meeting stored under `id` now; none when there is no row or it does not read (the reads
    // skip such a row too).
    std::optional<Meeting> storedMeeting(const std::string& id);

    // After a change: the sync uploads what the store keeps pending for it, or is told the item
    // to queue when the store could not keep it.
    void reportChange(bool queued, std::function<void(SyncMarks&)> mark) {
        if (queued)
            requestSync([](SyncMarks& s) { s.pendingChanged(); });
        else
            requestSync(std::move(mark));
    }

    std::size_t count(const char* sql, const std::vector<Value>& args) {
        std::int64_t n = 0;
        if (!open()) return 0;
        run(sql, args, [&](sqlite3_stmt* stmt) { n = sqlite3_column_int64(stmt, 0); });
        return static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    }
};

Store& Store::shared() {
    static Store store(Paths::support() / "sonavel.sqlite", Paths::support() / "meetings");
    return store;
}

Store::Store(const fs::path& databaseFile, const fs::path& meetingsFolder, std::size_t cacheBytes,
             std::chrono::milliseconds busyTimeout)
    : impl_(std::make_unique<Impl>(cacheBytes, busyTimeout)) {
    impl_->databaseFile = databaseFile;
    impl_->meetingsRoot = meetingsFolder;
    std::lock_guard lock(impl_->mutex);
    impl_->open();
}

Store::~Store() = default;

namespace {

// A change is not older than the version it changes, whatever this machine's clock says: a
// version stamped by a machine whose clock runs ahead would otherwise outrank every later edit
// made here, and the machines would keep their own copies for ever. Stamps keep whole seconds, so
// a later one is a second later. Within the version's own second the stamp stays, so that quick
// saves here do not move ahead of an edit made elsewhere next.
// A version pulled with a stamp in the last second a Date holds has no later one: the change takes
// that second, rather than one that wraps around to 1677 and loses to the version it changed.
Date stampAfter(Date stamp, std::optional<Date> previous) {
    if (previous) {
        const auto last = std::chrono::floor<std::chrono::seconds>(*previous);
        if (std::chrono::floor<std::chrono::seconds>(stamp) < last)
            stamp = last < std::chrono::floor<std::chrono::seconds>(Date::max()) ? Date(last + std::chrono::seconds(1))
                                                                                 : Date(last);
    }
    return stamp;
}

bool refusedID(const std::string& id) {
    if (Paths::isValidMeetingID(id)) return false;
    appLog().error("store: refused to save a meeting whose id is not a plain name: '" +
                   platform::utf8::repaired(id.substr(0, 80), platform::utf8::Replacement::eachByte) + "'");
    return true;
}

}  // namespace

bool Store::Impl::writeMeeting(const Meeting& m, const std::optional<std::string>& account, bool& queued,
                               std::optional<std::int64_t>& row) {
    const std::string json = m.toJSON();
    const bool existed = meetingRow(m.id).has_value();
    // Before the row changes. A file without the table (opened as it stood) keeps none.
    if (existed && account) (void)run(kKeepSyncBase, {m.id, *account});
    if (!run(kUpsertMeeting, {m.id, epochSeconds(m.startedAt), m.title, toString(m.status), json,
                              // Whole seconds, as the JSON keeps it.
                              m.endedAt ? Value(std::floor(epochSeconds(*m.endedAt))) : Value(),
                              std::int64_t{m.audioDeleted ? 1 : 0}}))
        return false;
    // The update keeps the row number of a meeting stored before.
    row = meetingRow(m.id);
    if (!row || !writeIndexRow(*row, existed, indexFields(m))) return false;
    queued = account && m.status != MeetingStatus::recording &&
             queueInside(PendingUpload::Kind::meeting, m.id, account);
    return true;
}

bool Store::save(const Meeting& meeting, const std::string& /*owner*/, bool touch) {
    return impl_->save(meeting, touch, nullptr) == SaveOver::stored;
}

Store::SaveOver Store::saveOver(const Meeting& meeting, const std::optional<Meeting>& read, bool touch) {
    return impl_->save(meeting, touch, &read);
}

Store::SaveOver Store::saveUnlessDeleted(const Meeting& meeting, bool touch) {
    return impl_->save(meeting, touch, nullptr, true);
}

Store::SaveOver Store::Impl::save(const Meeting& meeting, bool touch, const std::optional<Meeting>* read,
                                  bool unlessDeleted) {
    if (refusedID(meeting.id)) return SaveOver::failed;
    Meeting copy = meeting;
    if (touch) {
        std::optional<Date> previous = meeting.updatedAt;
        {
            std::lock_guard lock(mutex);
            if (auto stored = storedUpdatedAt(meeting.id); stored && (!previous || *stored > *previous))
                previous = stored;
        }
        copy.updatedAt = stampAfter(changeTime(), previous);
    }
    const bool marks = touch && copy.status != MeetingStatus::recording;
    const auto account = marks ? pendingAccount() : std::nullopt;
    bool queued = false, moved = false;
    bool stored;
    {
        std::lock_guard lock(mutex);
        std::optional<std::int64_t> row;
        const auto write = [&] {
            // Checked inside the write: a change stored after the caller's reading is never lost.
            if (read && !sameAsStored(copy.id, *read)) {
                moved = true;
                return false;
            }
            if (unlessDeleted && deletedIDs.count(copy.id) && !meetingRow(copy.id)) {
                moved = true;
                return false;
            }
            return writeMeeting(copy, account, queued, row);
        };
        stored = open() && transaction(write);
        if (!stored && !moved && repairDamagedIndex()) stored = transaction(write);
        wroteRow(row);
    }
    if (moved) return SaveOver::moved;
    if (!stored) {
        appLog().error("store: meeting " + copy.id + " was not saved");
        return SaveOver::failed;
    }
    if (marks) {
        reportChange(queued, [id = copy.id](SyncMarks& s) { s.markDirty(id); });
    }
    return SaveOver::stored;
}

bool Store::Impl::sameAsStored(const std::string& id, const std::optional<Meeting>& read) {
    const std::optional<Meeting> current = storedMeeting(id);
    if (!current || !read) return !current && !read;
    return current->toJSON() == read->toJSON();
}

std::optional<std::string> Store::Impl::meetingJSON(std::int64_t row) {
    std::optional<std::string> json;
    run(kMeetingJSON, {row}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        json.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return json;
}

std::optional<Meeting> Store::Impl::storedMeeting(const std::string& id) {
    const auto at = meetingRow(id);
    if (!at) return std::nullopt;
    const std::optional<std::string> json = meetingJSON(*at);
    if (!json) return std::nullopt;
    try {
        return Meeting::fromJSON(*json);
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

bool Store::update(const std::string& id, const std::function<bool(Meeting&)>& change, bool touch) {
    if (refusedID(id)) return false;
    // Asked before the lock: the sync takes its own locks to answer.
    const Date changeTime = touch ? impl_->changeTime() : Date{};
    const auto account = touch ? impl_->pendingAccount() : std::nullopt;
    bool queued = false, changed = false, marks = false;
    bool stored;
    {
        std::lock_guard lock(impl_->mutex);
        std::optional<std::int64_t> row;
        // The copy changed is the one stored now, read inside the write: nothing saved since the
        // caller last read the meeting is written over.
        const auto write = [&] {
            changed = false;
            std::optional<Meeting> m = impl_->storedMeeting(id);
            if (!m || m->id != id || !change(*m)) return false;
            m->id = id;
            if (touch) m->updatedAt = stampAfter(changeTime, m->updatedAt);
            marks = touch && m->status != MeetingStatus::recording;
            changed = true;
            return impl_->writeMeeting(*m, marks ? account : std::nullopt, queued, row);
        };
        stored = impl_->open() && impl_->transaction(write);
        if (!stored && changed && impl_->repairDamagedIndex()) stored = impl_->transaction(write);
        impl_->wroteRow(row);
    }
    if (!stored) {
        if (changed) appLog().error("store: meeting " + id + " was not saved");
        return false;
    }
    if (marks) impl_->reportChange(queued, [id](SyncMarks& s) { s.markDirty(id); });
    return true;
}

std::vector<Meeting> Store::interrupted() {
    auto found = impl_->meetings(kInterrupted, {});
    // The row's JSON is what the caller acts on; a row whose column says otherwise is left alone.
    std::erase_if(found, [](const Meeting& m) {
        return m.status != MeetingStatus::recording && m.status != MeetingStatus::processing;
    });
    return found;
}

std::vector<std::string> Store::idsNotRecording(int limit) {
    std::vector<std::string> out;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return out;
    impl_->run(kIDsNotRecording, {std::int64_t{limit}}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return out;
}

std::optional<Meeting> Store::meeting(const std::string& id) {
    auto found = impl_->meetings(kMeetingRow, {id});
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<bool> Store::holdsMeeting(const std::string& id) {
    bool found = false;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open() || !impl_->run(kMeetingRow, {id}, [&](sqlite3_stmt*) { found = true; })) return std::nullopt;
    return found;
}

std::vector<Meeting> Store::list(const std::string& query, int limit) {
    std::string trimmed = trimWhitespaceAndNewlines(query);
    std::string expr = matchExpression(trimmed);
    // Nothing searchable left (only quotes, say) reads as no search at all.
    if (expr.empty()) return impl_->meetings(kListNewest, {std::int64_t{limit}});
    const std::vector<Value> args{expr, std::int64_t{limit}};
    auto found = impl_->meetings(kListSearch, args);
    bool repaired = false;
    if (found.empty()) {
        std::lock_guard lock(impl_->mutex);
        repaired = impl_->repairDamagedIndex();
    }
    if (repaired) found = impl_->meetings(kListSearch, args);
    return found;
}

bool Store::deleteMeeting(const std::string& id, bool sync, bool keepFolder) {
    const auto account = sync ? impl_->pendingAccount() : std::nullopt;
    // Signed out here, the sync is told before the rows go; signed in, the removal waits in the
    // store, written with it.
    if (sync && !account) impl_->requestSync([id](SyncMarks& s) { s.markDeleted(id); });
    bool queued = false;
    bool removed;
    {
        std::lock_guard lock(impl_->mutex);
        std::optional<std::int64_t> row;
        const auto remove = [&] {
            row = impl_->meetingRow(id);
            if (row && !impl_->deleteIndexRow(*row, id)) return false;
            if (!impl_->run(kDeleteMeeting, {id})) return false;
            (void)impl_->run(kForgetBasesOf, {id});
            (void)impl_->run(kForgetSent, {id});
            (void)impl_->run(kForgetUnsetClock, {id});
            queued = impl_->queueInside(PendingUpload::Kind::deletion, id, account);
            return true;
        };
        removed = impl_->open() && impl_->transaction(remove);
        if (!removed && impl_->repairDamagedIndex()) removed = impl_->transaction(remove);
        impl_->wroteRow(row);
        if (removed) impl_->deletedIDs.insert(id);
    }
    if (!removed) {
        // The meeting is still listed: its audio stays with it, for the user to try again.
        appLog().error("store: meeting " +
                       platform::utf8::repaired(id.substr(0, 80), platform::utf8::Replacement::eachByte) +
                       " was not deleted; its folder is kept");
        return false;
    }
    if (sync && account) impl_->reportChange(queued, [id](SyncMarks& s) { s.markDeleted(id); });
    if (!keepFolder) removeFolder(id);
    return removed;
}

void Store::removeFolder(const std::string& id) {
    if (auto folder = Paths::meetingFolderInside(impl_->meetingsRoot, id)) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
    }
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

std::vector<Meeting> Store::expiredAudio(Date cutoff, int limit) {
    const double at = epochSeconds(cutoff);
    auto found = impl_->meetings(kAudioKept, {at, at, std::int64_t{limit}});
    // The row's JSON is what the caller acts on; a row whose columns say otherwise is left alone.
    std::erase_if(found, [&](const Meeting& m) {
        return m.status != MeetingStatus::done || m.audioDeleted ||
               !(m.endedAt.value_or(m.startedAt) < cutoff);
    });
    return found;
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

std::optional<std::string> Store::openFailure() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) {
        if (impl_->openProblem) return *impl_->openProblem;
        return impl_->databaseFile.string() + ": " + impl_->openError;
    }
    if (impl_->fileDamaged) return impl_->damagedText();
    // Reads work, but nothing new would be kept: a recording made now would have no row.
    if (sqlite3_db_readonly(impl_->db, "main") == 1) {
        const auto problem = impl_->writeProblem();
        if (problem) return *problem + "; o banco de dados abre somente leitura e nada novo pode ser salvo";
        return impl_->databaseFile.string() + ": somente leitura, nada novo pode ser salvo";
    }
    return std::nullopt;
}

std::optional<std::string> Store::writeFailure() {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastWriteProblem;
}

void Store::waitAtNextWrite() {
    std::lock_guard lock(impl_->mutex);
    impl_->writesHeld = false;
}

void Store::noteRunAskedFor(const std::string& id, bool asked) {
    std::lock_guard lock(impl_->runsMutex);
    if (asked) impl_->runsAskedFor.insert(id);
    else impl_->runsAskedFor.erase(id);
}

bool Store::runAskedFor(const std::string& id) const {
    std::lock_guard lock(impl_->runsMutex);
    return impl_->runsAskedFor.count(id) > 0;
}

bool Store::hasTracks(const std::string& id) const {
    auto folder = Paths::meetingFolderInside(impl_->meetingsRoot, id);
    if (!folder) return false;
    std::error_code ec;
    return fs::exists(*folder / "eu.caf", ec) || fs::exists(*folder / "outros.caf", ec);
}

std::optional<VoiceProfile> Store::voice(const std::string& key) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open()) return std::nullopt;
        text = impl_->voiceJSON(key);
    }
    if (!text) return std::nullopt;
    try {
        return VoiceProfile::fromJSON(*text);
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

bool Store::saveVoice(const VoiceProfile& profile, bool sync) {
    return impl_->saveVoice(profile, sync, nullptr) == SaveOver::stored;
}

Store::SaveOver Store::saveVoiceOver(const VoiceProfile& profile, const std::optional<VoiceProfile>& read, bool sync) {
    return impl_->saveVoice(profile, sync, &read);
}

std::optional<std::string> Store::Impl::voiceJSON(const std::string& key) {
    std::optional<std::string> json;
    run(kVoiceOf, {key}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        json.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return json;
}

Store::SaveOver Store::Impl::saveVoice(const VoiceProfile& profile, bool sync, const std::optional<VoiceProfile>* read) {
    std::string json;
    try {
        json = profile.toJSON();
    } catch (const JSONEncodingError& e) {
        appLog().error(std::string("store: ") + e.what());
        return SaveOver::failed;
    }
    // Compared as the reads give them: a row that does not read counts as none.
    std::optional<std::string> expected;
    if (read && *read) {
        try {
            expected = (*read)->toJSON();
        } catch (const JSONEncodingError&) {
            return SaveOver::moved;
        }
    }
    const auto account = sync ? pendingAccount() : std::nullopt;
    bool queued = false, moved = false;
    bool stored;
    {
        std::lock_guard lock(mutex);
        stored = open() && transaction([&] {
            // Checked inside the write: a voice stored after the caller's reading is never lost.
            if (read) {
                std::optional<std::string> now;
                if (auto text = voiceJSON(profile.key)) {
                    try {
                        now = VoiceProfile::fromJSON(*text).toJSON();
                    } catch (const std::exception&) {
                    }
                }
                if (now != expected) {
                    moved = true;
                    return false;
                }
            }
            if (!run(kUpsertVoice, {profile.key, json})) return false;
            queued = queueInside(PendingUpload::Kind::voice, profile.key, account);
            return true;
        });
    }
    if (moved) return SaveOver::moved;
    if (!stored) {
        appLog().error("store: voice profile was not saved");
        return SaveOver::failed;
    }
    if (sync) reportChange(queued, [key = profile.key](SyncMarks& s) { s.markVoice(key); });
    return SaveOver::stored;
}

std::optional<std::uint64_t> Store::outsideWrites() {
    // Asked on the main thread at every tick of the app, which must not wait behind a write.
    std::unique_lock lock(impl_->mutex, std::try_to_lock);
    if (!lock.owns_lock() || !impl_->open()) return std::nullopt;
    impl_->noteOutsideWrites();
    return impl_->epoch;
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

void Store::noteUnsetClock(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kNoteUnsetClock, {id});
}

void Store::clockSet(Date at) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kClockSet, {epochSeconds(at)});
}

void Store::setClock(std::function<Date()> clock) {
    std::lock_guard lock(impl_->syncMutex);
    impl_->clock = clock ? std::move(clock) : [] { return now(); };
}

Date Store::changeTime() { return impl_->changeTime(); }

void Store::setSync(std::shared_ptr<SyncMarks> sync) {
    std::lock_guard lock(impl_->syncMutex);
    impl_->sync = sync ? std::move(sync) : std::make_shared<SignedOutSync>();
}

std::shared_ptr<SyncMarks> Store::sync() {
    std::lock_guard lock(impl_->syncMutex);
    return impl_->sync;
}

void Store::waitForSyncRequests() { impl_->marks.waitUntilIdle(); }

std::vector<PendingUpload> Store::pendingUploads(const std::string& uid, PendingUpload::Kind kind) {
    std::vector<PendingUpload> out;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return out;
    impl_->run(kPendingOf, {uid, kindName(kind)}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        PendingUpload item;
        item.kind = kind;
        item.uid = uid;
        item.id.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        item.version = sqlite3_column_int64(stmt, 1);
        out.push_back(std::move(item));
    });
    return out;
}

std::vector<std::string> Store::pendingEditsChangedAfter(const std::string& uid, Date after) {
    std::vector<std::string> out;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return out;
    impl_->run(kPendingChangedAfter, {uid, std::floor(epochSeconds(after))}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return out;
}

std::size_t Store::pendingUploadCount(const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    return impl_->count(kPendingCount, {uid});
}

bool Store::hasPendingUpload(PendingUpload::Kind kind, const std::string& id, const std::string& uid) {
    return pendingUpload(kind, id, uid).has_value();
}

std::optional<PendingUpload> Store::pendingUpload(PendingUpload::Kind kind, const std::string& id,
                                                 const std::string& uid) {
    std::optional<PendingUpload> out;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return out;
    impl_->run(kPendingVersion, {kindName(kind), id, uid},
               [&](sqlite3_stmt* stmt) { out = PendingUpload{kind, id, uid, sqlite3_column_int64(stmt, 0)}; });
    return out;
}

bool Store::queueUploads(PendingUpload::Kind kind, const std::vector<std::string>& ids, const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    return impl_->open() && impl_->transaction([&] {
        for (const auto& id : ids)
            if (!impl_->queue(kind, id, uid)) return false;
        return true;
    });
}

void Store::forgetUpload(const PendingUpload& item) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open() || !impl_->run(kForgetUpload, {kindName(item.kind), item.id, item.uid, item.version})) return;
    if (item.kind == PendingUpload::Kind::meeting) (void)impl_->run(kForgetUnpendingBase, {item.id, item.uid});
}

void Store::uploaded(const PendingUpload& item, const std::string& sentJSON, const std::optional<SentFrom>& from) {
    const bool deletion = item.kind == PendingUpload::Kind::deletion;
    const std::string baseJSON = from && from->base && !deletion ? from->base->toJSON() : std::string();
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return;
    (void)impl_->transaction([&] {
        if (!impl_->run(kForgetUpload, {kindName(item.kind), item.id, item.uid, item.version})) return false;
        if (from && (deletion || (item.kind == PendingUpload::Kind::meeting && from->base)))
            (void)impl_->run(kKeepSent, {item.id, from->uid, baseJSON, deletion ? std::string() : sentJSON,
                                         epochSeconds(from->at)});
        if (item.kind != PendingUpload::Kind::meeting) return true;
        // Marked again during the upload: its next change starts from what the cloud has now.
        if (impl_->count(kMeetingPending, {item.id, item.uid}) > 0)
            return impl_->run(kSetSyncBase, {item.id, item.uid, sentJSON});
        return impl_->run(kForgetSyncBase, {item.id, item.uid});
    });
}

std::optional<Meeting> Store::syncBase(const std::string& id, const std::string& uid) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open()) return std::nullopt;
        impl_->run(kSyncBase, {id, uid}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
            text.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        });
    }
    if (!text) return std::nullopt;
    try {
        return Meeting::fromJSON(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Store::setSyncBase(const Meeting& meeting, const std::string& uid) {
    std::string json = meeting.toJSON();
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return;
    (void)impl_->run(kSetSyncBase, {meeting.id, uid, json});
    // A copy nothing waits for is no base of anything.
    (void)impl_->run(kForgetUnpendingBase, {meeting.id, uid});
}

void Store::setAsideUpload(const PendingUpload& item) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kSetAsideUpload, {kindName(item.kind), item.id, item.uid, item.version});
}

void Store::requeueSetAside(const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kRequeueSetAside, {uid});
}

std::size_t Store::setAsideCount(const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    return impl_->count(kSetAsideCount, {uid});
}

void Store::forgetPullsOfOtherAccounts(const std::optional<std::string>& uid) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kForgetBasesNotPending, {});
    if (!impl_->open()) return;
    if (uid) (void)impl_->run(kForgetOtherCursors, {*uid});
    else (void)impl_->run(kForgetAllCursors, {});
}

std::optional<Store::SentCopy> Store::sentCopy(const std::string& id, const std::string& uid) {
    std::optional<std::string> base, sent;
    double at = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open()) return std::nullopt;
        impl_->run(kSentCopy, {id, uid}, [&](sqlite3_stmt* stmt) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_type(stmt, 1) != SQLITE_TEXT) return;
            base.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            sent.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
            at = sqlite3_column_double(stmt, 2);
        });
    }
    if (!base || !sent || !std::isfinite(at)) return std::nullopt;
    if (base->empty() && sent->empty()) return SentCopy{std::nullopt, std::nullopt, dateFromEpochSeconds(at)};
    try {
        return SentCopy{Meeting::fromJSON(*base), Meeting::fromJSON(*sent), dateFromEpochSeconds(at)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Store::forgetSentBefore(Date at) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kForgetSentBefore, {epochSeconds(at)});
}

void Store::forgetSent(const std::string& id, const std::string& uid) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kForgetSentTo, {id, uid});
}

std::optional<std::string> Store::pulledUpTo(const std::string& uid) {
    std::optional<std::string> at;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return at;
    impl_->run(kPulledUpTo, {uid}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        at.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return at;
}

bool Store::setPulledUpTo(const std::string& uid, const std::string& cursor) {
    std::lock_guard lock(impl_->mutex);
    return impl_->open() && impl_->run(kSetPulledUpTo, {uid, cursor});
}

std::optional<std::string> Store::pullResume(const std::string& uid) {
    std::optional<std::string> state;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return state;
    impl_->run(kPullResume, {uid}, [&](sqlite3_stmt* stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
        state.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    });
    return state;
}

void Store::setPullResume(const std::string& uid, const std::optional<std::string>& state) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return;
    if (state)
        (void)impl_->run(kSetPullResume, {uid, *state});
    else
        (void)impl_->run(kForgetPullResume, {uid});
}

void Store::forgetPullResumes() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kForgetPullResumes, {});
}

int Store::noteUnread(const std::string& uid, const std::string& collection, const std::string& id,
                      const std::string& stamp, const std::string& fields) {
    std::int64_t reads = 0;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return 0;
    const bool noted = impl_->transaction([&] {
        if (!impl_->run(kNoteUnread, {uid, collection, id, stamp, fields})) return false;
        return impl_->run(kUnreadReads, {uid, collection, id},
                          [&](sqlite3_stmt* stmt) { reads = sqlite3_column_int64(stmt, 0); });
    });
    return noted ? static_cast<int>(std::clamp<std::int64_t>(reads, 0, 1'000'000)) : 0;
}

void Store::forgetUnread(const std::string& uid, const std::string& collection, const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->open()) (void)impl_->run(kForgetUnread, {uid, collection, id});
}

std::vector<Store::UnreadDocument> Store::unreadDocuments(const std::string& uid) {
    std::vector<UnreadDocument> out;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open()) return out;
    auto text = [](sqlite3_stmt* stmt, int column) {
        if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return std::string();
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    };
    impl_->run(kUnreadOf, {uid}, [&](sqlite3_stmt* stmt) {
        out.push_back({text(stmt, 0), text(stmt, 1), text(stmt, 2), text(stmt, 3),
                       static_cast<int>(std::clamp<std::int64_t>(sqlite3_column_int64(stmt, 4), 0, 1'000'000))});
    });
    return out;
}

}  // namespace sonavel
