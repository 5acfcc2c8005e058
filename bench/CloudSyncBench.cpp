// A full sync of a large store against the local fake cloud: the first push of every meeting, the
// drain of an edit of each made offline while notes are typed, and a second machine pulling every
// document back. Prints wall time, process CPU time (the fake services run in this process too),
// the requests served, and how long the typed saves waited on the store.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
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

        // Weeks offline: every meeting edited here waits in the queue, and the machine is back. While
        // the queue drains, notes are typed into one meeting (a save every 20 ms, as the editor's
        // saves come): how long each save waits on the store is what the user feels. The typed
        // meeting waits behind the last of them, so the typing stops when it alone is left.
        {
            const auto listed = a.store.idsNotRecording(count + 10);
            for (const auto& id : listed) {
                auto m = a.store.meeting(id);
                if (!m) return 1;
                m->notes = "editado sem rede";
                if (!a.store.save(*m, "", true)) return 1;
            }
            a.store.waitForSyncRequests();
            const std::size_t queued = a.cloud->sync().pendingCount();
            auto typed = a.store.meeting(listed.front());
            if (!typed) return 1;
            std::string notes;
            auto typeOnce = [&](std::vector<double>& waits) {
                notes += "x";
                typed->notes = notes;
                const auto s0 = std::chrono::steady_clock::now();
                if (!a.store.save(*typed, "", true)) return false;
                waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            };
            // Each save restarts the push's debounce: typed without a pause, the queue waits, which
            // gives the saves' own times with nothing draining.
            std::vector<double> alone, waits;
            for (int i = 0; i < 200; ++i)
                if (!typeOnce(alone)) return 1;
            served0 = fake.served.load();
            t0 = std::chrono::steady_clock::now();
            a.cloud->sync().pendingChanged();
            while (a.cloud->sync().pendingCount() >= queued &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::minutes(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (a.cloud->sync().pendingCount() > 1 && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
                if (!typeOnce(waits)) return 1;
            a.settle();
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            auto at = [](std::vector<double>& v, double q) {
                std::sort(v.begin(), v.end());
                return v.empty() ? 0.0 : v[std::size_t(q * double(v.size() - 1))];
            };
            std::printf("a typed save with nothing draining: median %.2f ms, 99th %.2f ms, longest %.2f ms\n",
                        at(alone, 0.5), at(alone, 0.99), at(alone, 1.0));
            std::printf("drain of %zu queued edits while typing: %.2f s wall, %zu requests, %zu saves typed meanwhile, "
                        "each waited median %.2f ms, 99th %.2f ms, longest %.2f ms; status \"%s\", cloud has the "
                        "last notes: %s, peak memory %.0f MiB\n",
                        queued, wall, fake.served.load() - served0, waits.size(), at(waits, 0.5), at(waits, 0.99),
                        at(waits, 1.0),
                        a.cloud->status().c_str(),
                        [&] {
                            auto doc = fake.document("uidBench1", "meetings", listed.front());
                            return doc && doc->dump().find(notes) != std::string::npos ? "yes" : "no";
                        }(),
                        peakMiB());
        }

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
