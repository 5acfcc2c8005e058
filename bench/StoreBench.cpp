// Speed of the meeting store with 10,000 meetings of realistic size (one hour of transcript each):
// search, the list of 500 newest, and a save. Prints its figures.
//
//   StoreBench [folder]   (default /tmp/sonavel-storebench; the database is kept and reused)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

struct Figures {
    double median, p95, best;
};

Figures measure(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = Clock::now();
        fn();
        t.push_back(ms(Clock::now() - a));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 95 / 100)], t.front()};
}

void print(const char* what, const Figures& f, double target, std::size_t results = SIZE_MAX) {
    std::printf("%-44s median %8.2f ms  p95 %8.2f ms  best %8.2f ms  (target < %g ms)%s", what, f.median, f.p95,
                f.best, target, f.median < target ? "" : "  OVER");
    if (results != SIZE_MAX) std::printf("  [%zu results]", results);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-storebench");
    bool rebuild = std::getenv("SONAVEL_BENCH_REBUILD") != nullptr;
    if (rebuild) fs::remove_all(folder);
    fs::create_directories(folder);
    Store store(folder / "sonavel.sqlite", folder / "meetings");
    Vocabulary vocab;
    Date base = *parseISO8601("2023-01-02T09:00:00Z");

    std::size_t have = store.list("", kMeetings + 1).size();
    if (have < kMeetings) {
        std::printf("making %d meetings in %s ...\n", kMeetings, folder.c_str());
        auto a = Clock::now();
        for (int n = static_cast<int>(have); n < kMeetings; ++n) {
            if (!store.save(makeMeeting(vocab, n, base + std::chrono::hours(3) * n), "", false)) {
                std::fprintf(stderr, "save failed at %d\n", n);
                return 1;
            }
            if (n % 1000 == 999) std::printf("  %d (%.0f s)\n", n + 1, ms(Clock::now() - a) / 1000);
        }
    }
    Meeting sample = makeMeeting(vocab, 1, base);
    std::printf("meeting size: %zu segments, JSON %.0f KB; database %.0f MB\n", sample.segments.size(),
                sample.toJSON().size() / 1024.0, fs::file_size(folder / "sonavel.sqlite") / 1048576.0);

    std::size_t n = 0;
    { auto f = measure(10, [&] { n = store.list("", 500).size(); }); print("list of 500 newest", f, 50, n); }
    { auto f = measure(20, [&] { n = store.list("kubernetes", 500).size(); }); print("search rare word (limit 500)", f, 10, n); }
    { auto f = measure(20, [&] { n = store.list("KUBERN", 500).size(); }); print("search rare word, folded prefix (limit 500)", f, 10, n); }
    { auto f = measure(10, [&] { n = store.list("orcamento trimestral", 50).size(); }); print("search two words, 1 in 10 (limit 50)", f, 10, n); }
    { auto f = measure(5, [&] { n = store.list("orcamento trimestral", 500).size(); }); print("search two words, 1 in 10 (limit 500)", f, 10, n); }
    print("get one meeting", measure(50, [&] { n = store.meeting(sample.id).has_value(); }), 5);

    int i = 0;
    std::vector<Meeting> fresh;
    for (int k = 0; k < 30; ++k) fresh.push_back(makeMeeting(vocab, kMeetings + 100000 + k, base - std::chrono::hours(k + 1)));
    print("save a new meeting (touch)", measure(30, [&] { (void)store.save(fresh[i++], "", true); }), 5);
    Meeting existing = *store.list("", 1).begin();
    print("save an existing meeting again (touch)", measure(30, [&] { (void)store.save(existing, "", true); }), 5);
    for (auto& m : fresh) store.deleteMeeting(m.id, false);
    return 0;
}
