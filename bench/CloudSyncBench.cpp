// A full sync of a large store against the local fake cloud: the first push of every meeting, and
// a second machine pulling every document back. Prints wall time, process CPU time (the fake
// services run in this process too) and the requests served.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/Sonavel/Cloud/CloudMachine.h"

namespace {

// The process's peak resident memory so far, in MiB.
double peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sonavel::Meeting benchMeeting(int i) {
    sonavel::Meeting m;
    m.title = "Reunião de planejamento " + std::to_string(i);
    m.status = sonavel::MeetingStatus::done;
    m.endedAt = m.startedAt + std::chrono::minutes(30);
    m.summary = "Resumo com decisões e próximos passos da reunião " + std::to_string(i) + ".";
    for (int s = 0; s < 40; ++s) {
        sonavel::Segment seg;
        seg.channel = s % 2 ? sonavel::Channel::others : sonavel::Channel::me;
        seg.start = s * 10.0;
        seg.end = s * 10.0 + 9.5;
        seg.text = "Fala número " + std::to_string(s) + " sobre o cronograma, o orçamento e as entregas do trimestre.";
        m.segments.push_back(seg);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    char templ[] = "/tmp/sonavel-cloudbench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::filesystem::path dir = templ;
    {
        sonavel::test::FakeCloud fake;
        fake.record = false;
        fake.addAccount("rt-bench", "uidBench1");
        sonavel::test::CloudMachine a(fake, dir / "a", 4.0);
        for (int i = 0; i < count; ++i)
            if (!a.store.save(benchMeeting(i), "", false)) return 1;

        auto served0 = fake.served.load();
        const double peak0 = peakMiB();
        double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        a.signIn("rt-bench", "uidBench1");  // first full sync: push everything, then a pull
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("full push of %d meetings (+ pull that skips them): %.2f s wall, %.2f s CPU, %zu requests, %zu "
                    "documents stored, status \"%s\", peak memory %.0f MiB (+%.0f MiB, the fake's documents "
                    "included)\n",
                    count, wall, cpuSeconds() - cpu0, fake.served.load() - served0, fake.documentCount(),
                    a.cloud->status().c_str(), peakMiB(), peakMiB() - peak0);

        sonavel::test::CloudMachine b(fake, dir / "b", 4.0);
        served0 = fake.served.load();
        cpu0 = cpuSeconds();
        t0 = std::chrono::steady_clock::now();
        b.signIn("rt-bench", "uidBench1");  // nothing to push; every document pulled and stored
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("pull of %zu documents into an empty store: %.2f s wall, %.2f s CPU, %zu requests, %zu meetings "
                    "stored\n",
                    fake.documentCount(), wall, cpuSeconds() - cpu0, fake.served.load() - served0,
                    b.store.list("", count + 10).size());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
