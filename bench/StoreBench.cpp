// Speed of the meeting store with 10,000 meetings of realistic size (one hour of transcript each):
// search, the list of 500 newest, and a save, against the interface's budget for each. Prints
// median wall and CPU time, cold and warm, and the machine's load.
//
//   StoreBench [folder] [only]   (default /tmp/sonavel-storebench; the database is kept and reused;
//                                 with only, just the rows whose name holds that text)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Sonavel/Store/Store.h"

using namespace sonavel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMeetings = 10000;
constexpr int kSegmentsPerHour = 600;  // about 6 s each
constexpr int kWordsPerSegment = 15;   // about 9,000 words an hour

const std::vector<std::string> kCommon = {
    "a", "o", "de", "que", "e", "do", "da", "em", "um", "para", "com", "não", "uma", "os", "no", "se", "na",
    "por", "mais", "as", "dos", "como", "mas", "ao", "ele", "das", "tem", "à", "seu", "sua", "ou", "ser",
    "quando", "muito", "nos", "já", "está", "eu", "também", "só", "pelo", "pela", "até", "isso", "ela",
    "entre", "era", "depois", "sem", "mesmo", "aos", "ter", "seus", "quem", "nas", "me", "esse", "eles",
    "estão", "você", "tinha", "foram", "essa", "num", "nem", "suas", "meu", "minha", "numa", "pelos",
    "então", "gente", "acho", "assim", "aqui", "agora", "vamos", "pode", "precisa", "semana", "reunião",
    "cliente", "projeto", "prazo", "entrega", "equipe", "sistema", "dados", "versão", "teste", "produção"};

// Invented words for the long tail of the vocabulary, in a Zipf-like mix.
std::vector<std::string> makeTail(std::mt19937& rng, int n) {
    static const char* syll[] = {"ba", "ce", "di", "fo", "gu", "la", "me", "ni", "po", "ra", "se", "ti", "vo",
                                 "xa", "zu", "ção", "ões", "ão", "lho", "nha", "tre", "pri", "gra", "cla"};
    std::uniform_int_distribution<int> count(2, 4), pick(0, 23);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string w;
        for (int k = count(rng); k > 0; --k) w += syll[pick(rng)];
        out.push_back(w);
    }
    return out;
}

struct Vocabulary {
    std::vector<std::string> tail;
    std::mt19937 rng{42};
    Vocabulary() { tail = makeTail(rng, 20000); }

    std::string word() {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng) < 0.6) return kCommon[std::uniform_int_distribution<std::size_t>(0, kCommon.size() - 1)(rng)];
        // Zipf over the tail: index ~ exp(u * ln N)
        std::size_t ix = static_cast<std::size_t>(std::exp(u(rng) * std::log(double(tail.size())))) - 1;
        return tail[std::min(ix, tail.size() - 1)];
    }
    std::string sentence(int words) {
        std::string s;
        for (int i = 0; i < words; ++i) {
            if (i) s.push_back(' ');
            s += word();
        }
        return s;
    }
};

Meeting makeMeeting(Vocabulary& v, int n, Date start) {
    Meeting m;
    m.title = "Reunião " + v.word() + " " + v.word() + " " + std::to_string(n);
    m.startedAt = start;
    m.endedAt = start + std::chrono::hours(1);
    m.app = "Google Meet";
    m.attendees = {{"Ana Souza", "ana@empresa.com.br", true}, {"Bruno Lima", "bruno@empresa.com.br", std::nullopt},
                   {"Carla Dias", "carla@cliente.com", std::nullopt}, {"Diego Alves", std::nullopt, std::nullopt}};
    m.notes = v.sentence(50);
    m.summary = v.sentence(130);
    m.enhancedNotes = "## Notas\n" + v.sentence(350);
    m.decisions = {v.sentence(12), v.sentence(10), v.sentence(14)};
    m.actionItems = {{v.sentence(6), "Ana, Bruno", v.sentence(10)}, {v.sentence(5), "Carla", std::nullopt}};
    std::mt19937 rng(static_cast<unsigned>(n));
    for (int i = 0; i < kSegmentsPerHour; ++i) {
        Segment s;
        s.channel = i % 3 == 0 ? Channel::me : Channel::others;
        s.start = i * 6.0 + 0.37;
        s.end = s.start + 5.5;
        s.text = v.sentence(kWordsPerSegment);
        if (s.channel == Channel::others) s.cluster = i % 2;
        m.segments.push_back(std::move(s));
    }
    for (int c = 0; c < 2; ++c) {
        std::vector<float> e(256);
        std::normal_distribution<float> g(0, 0.06f);
        for (auto& x : e) x = g(rng);
        m.speakers.push_back({c, c ? "Carla Dias" : "Bruno Lima", std::nullopt, "voz", false, e});
    }
    m.status = MeetingStatus::done;
    m.micOffset = 0.12;
    m.othersOffset = 0.25;
    // Words to look for: one in about 10 meetings, one in about 1 in 10.
    if (n % 1000 == 7) m.segments[100].text += " kubernetes";
    if (n % 10 == 3) m.notes += " orçamento trimestral";
    return m;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Figures {
    double wall = 0, cpu = 0;  // medians
    double best = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median wall and CPU time (all threads of the process) of runs of fn; prepare runs untimed first.
Figures measure(int runs, const std::function<void()>& fn, const std::function<void()>& prepare = {}) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        if (prepare) prepare();
        double c = cpuMs();
        auto a = Clock::now();
        fn();
        wall.push_back(ms(Clock::now() - a));
        cpu.push_back(cpuMs() - c);
    }
    double best = *std::min_element(wall.begin(), wall.end());
    return {median(wall), median(cpu), best};
}

void row(const char* what, const char* how, const Figures& f, double goal, std::size_t results = SIZE_MAX) {
    std::printf("%-48s %-5s median %8.2f ms (CPU %8.2f ms)  best %8.2f ms  goal < %-3g ms %-4s", what, how, f.wall,
                f.cpu, f.best, goal, f.wall < goal ? "ok" : "OVER");
    if (results != SIZE_MAX) std::printf("  [%zu results]", results);
    std::printf("\n");
    std::fflush(stdout);
}

// Counted on a connection of its own: listing them all would decode 10,000 hours of transcript.
std::size_t storedMeetings(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::size_t n = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM meetings", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-storebench");
    std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* what) { return std::string(what).find(only) != std::string::npos; };
    bool rebuild = std::getenv("SONAVEL_BENCH_REBUILD") != nullptr;
    if (rebuild) fs::remove_all(folder);
    fs::create_directories(folder);
    fs::path file = folder / "sonavel.sqlite", meetingsFolder = folder / "meetings";
    auto store = std::make_unique<Store>(file, meetingsFolder);
    Vocabulary vocab;
    Date base = *parseISO8601("2023-01-02T09:00:00Z");

    std::size_t have = storedMeetings(file);
    if (have < kMeetings) {
        std::printf("making %d meetings in %s ...\n", kMeetings, folder.c_str());
        auto a = Clock::now();
        for (int n = static_cast<int>(have); n < kMeetings; ++n) {
            if (!store->save(makeMeeting(vocab, n, base + std::chrono::hours(3) * n), "", false)) {
                std::fprintf(stderr, "save failed at %d\n", n);
                return 1;
            }
            if (n % 1000 == 999) std::printf("  %d (%.0f s)\n", n + 1, ms(Clock::now() - a) / 1000);
        }
    }
    Meeting sample = makeMeeting(vocab, 1, base);
    std::printf("meeting size: %zu segments, JSON %.0f KB; database %.0f MB; %u hardware threads\n",
                sample.segments.size(), sample.toJSON().size() / 1024.0, fs::file_size(file) / 1048576.0,
                std::thread::hardware_concurrency());
    std::printf("load before: %s\n", load().c_str());
    std::printf("cold: the first call on a store just opened (the file in the system's cache); warm: repeated\n");

    // A whole hour's transcript pasted into the search box (about 9,000 words), as a user who looks
    // for the meeting a text came from would.
    std::string pasted;
    for (const Segment& s : store->list("", 1).front().segments) pasted += (pasted.empty() ? "" : " ") + s.text;

    struct Query {
        const char* what;
        std::string text;
        int limit;
        double goal;
    };
    const Query queries[] = {
        {"list of 500 newest", "", 500, 50},
        {"search, rare word (limit 500)", "kubernetes", 500, 10},
        {"search, rare word, folded prefix (limit 500)", "KUBERN", 500, 10},
        {"search, two words in 1 meeting of 10 (limit 50)", "orcamento trimestral", 50, 10},
        {"search, two words in 1 meeting of 10 (limit 500)", "orcamento trimestral", 500, 50},
        {"search, an hour's transcript pasted (limit 500)", pasted, 500, 50},
    };
    // What a call returns is kept until the next run's preparation: freeing it is the caller's time.
    std::vector<Meeting> kept;
    auto forget = [&] { kept = {}; };
    std::size_t n = 0;
    for (const auto& q : queries) {
        if (!wanted(q.what)) continue;
        std::unique_ptr<Store> fresh;
        auto cold = measure(
            5, [&] { kept = fresh->list(q.text, q.limit); },
            [&] {
                forget();
                fresh.reset();
                fresh = std::make_unique<Store>(file, meetingsFolder);
            });
        fresh.reset();
        std::size_t results = kept.size();
        row(q.what, "cold", cold, q.goal, results);
        forget();
        store->list(q.text, q.limit);
        auto warm = measure(15, [&] { kept = store->list(q.text, q.limit); }, forget);
        results = kept.size();
        row(q.what, "warm", warm, q.goal, results);
    }

    // Another process (here another connection) changes one of the 500 newest meetings: the next
    // list checks the rows it holds against the file and decodes the changed one.
    if (wanted("list of 500 newest after another writer's save")) {
        Store other(file, meetingsFolder);
        Meeting changed = store->list("", 1).front();
        auto f = measure(
            5, [&] { kept = store->list("", 500); },
            [&] {
                forget();
                changed.notes += " x";
                (void)other.save(changed, "", false);
            });
        std::size_t results = kept.size();
        row("list of 500 newest after another writer's save", "", f, 50, results);
        forget();
    }

    std::string existingID = store->list("", 1).front().id;
    if (wanted("get one meeting"))
        row("get one meeting", "warm", measure(50, [&] { n = store->meeting(existingID).has_value(); }), 5);
    // The saves the application makes: a meeting new to the store, one whose searchable text stays
    // (a speaker named, an export noted) and one whose text changes (a title edited, a new
    // transcript).
    const char* saveNew = "save a new meeting (touch)";
    const char* saveSame = "save a meeting, a speaker renamed (touch)";
    const char* saveText = "save a meeting, its title changed (touch)";
    if (wanted(saveNew) || wanted(saveSame) || wanted(saveText)) {
        int i = 0;
        std::vector<Meeting> extra;
        for (int k = 0; k < 30; ++k)
            extra.push_back(makeMeeting(vocab, kMeetings + 100000 + k, base - std::chrono::hours(k + 1)));
        if (wanted(saveNew)) row(saveNew, "", measure(30, [&] { (void)store->save(extra[i++], "", true); }), 5);
        Meeting existing = store->list("", 1).front();
        int k = 0;
        if (wanted(saveSame))
            row(saveSame, "", measure(30, [&] { (void)store->save(existing, "", true); },
                                      [&] { existing.speakers.at(0).name = "Pessoa " + std::to_string(++k); }), 5);
        if (wanted(saveText))
            row(saveText, "", measure(30, [&] { (void)store->save(existing, "", true); },
                                      [&] { existing.title = "Reunião " + std::to_string(++k); }), 5);
        for (auto& m : extra) store->deleteMeeting(m.id, false);
    }
    std::printf("load after: %s\n", load().c_str());
    return 0;
}
