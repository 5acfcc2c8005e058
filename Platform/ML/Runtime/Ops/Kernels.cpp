#include "Platform/ML/Runtime/Ops/Kernels.h"

#include <cpuid.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Platform/Foundation/FileReading.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Folders.h"
#include "Platform/ML/Runtime/Ops/GemmKernels.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime::kernels {

namespace {

// ---- What the processor and the operating system offer ----

struct Cpu {
    bool avx2 = false, avx512 = false, avx512bf16 = false, amx = false;
    std::string brand, model;
};

uint64_t readXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

Cpu detectCpu() {
    Cpu cpu;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
    const unsigned family = ((a >> 8) & 0xf) + ((a >> 8 & 0xf) == 0xf ? (a >> 20) & 0xff : 0);
    const unsigned model = ((a >> 4) & 0xf) | (((a >> 8 & 0xf) == 0x6 || (a >> 8 & 0xf) == 0xf) ? ((a >> 16) & 0xf) << 4 : 0);
    const unsigned stepping = a & 0xf;
    const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
    // Registers the operating system saves: ymm (bits 1-2), zmm (5-7), AMX tiles (17-18).
    const uint64_t xcr0 = osxsave ? readXcr0() : 0;
    const bool ymmSaved = (xcr0 & 0x6) == 0x6, zmmSaved = (xcr0 & 0xe6) == 0xe6, tilesSaved = (xcr0 & 0x60000) == 0x60000;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0, a71 = 0, b71 = 0, c71 = 0, d71 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && a7 >= 1) __get_cpuid_count(7, 1, &a71, &b71, &c71, &d71);
    const bool avx2 = b7 & (1u << 5), bmi2 = b7 & (1u << 8);
    const bool avx512f = b7 & (1u << 16), avx512dq = b7 & (1u << 17), avx512bw = b7 & (1u << 30), avx512vl = b7 & (1u << 31);
    const bool amxBf16 = d7 & (1u << 22), amxTile = d7 & (1u << 24), avx512bf16 = a71 & (1u << 5);
    cpu.avx2 = avx && avx2 && fma && f16c && bmi2 && ymmSaved;
    cpu.avx512 = cpu.avx2 && avx512f && avx512dq && avx512bw && avx512vl && zmmSaved;
    cpu.avx512bf16 = cpu.avx512 && avx512bf16;
    cpu.amx = cpu.avx512bf16 && amxTile && amxBf16 && tilesSaved;

    unsigned top = 0;
    __get_cpuid(0x80000000, &top, &b, &c, &d);
    if (top >= 0x80000004) {
        unsigned regs[12];
        for (unsigned i = 0; i < 3; ++i) __get_cpuid(0x80000002 + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
        char text[49] = {};
        std::memcpy(text, regs, 48);
        cpu.brand = text;
        cpu.brand.erase(0, cpu.brand.find_first_not_of(' '));
        cpu.brand.erase(cpu.brand.find_last_not_of(' ') + 1);
    }
    if (cpu.brand.empty()) cpu.brand = "x86-64 processor";
    cpu.model = cpu.brand + " (family " + std::to_string(family) + ", model " + std::to_string(model) + ", stepping " +
                std::to_string(stepping) + ")";
    return cpu;
}

const Cpu& cpu() {
    static const Cpu c = detectCpu();
    return c;
}

// Linux hands a process the AMX tile state only once it asks for it.
bool tilePermission() {
    static const bool granted = [] {
        constexpr int kGetPerm = 0x1022, kRequestPerm = 0x1023, kTileData = 18;
        if (syscall(SYS_arch_prctl, kRequestPerm, kTileData) != 0) return false;
        unsigned long features = 0;
        if (syscall(SYS_arch_prctl, kGetPerm, &features) != 0) return false;
        return (features & (1ul << kTileData)) != 0;
    }();
    return granted;
}

bool float32Only() {
    const char* env = std::getenv("SONAVEL_PRECISION");
    return env && (std::string(env) == "fp32" || std::string(env) == "float32");
}

// ---- Calibration ----

std::vector<float> randomValues(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.05f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = (rng() & 1 ? u(rng) : -u(rng));
    return v;
}

// A float16 weight whose values are also exact in bfloat16, so that every path multiplies the
// same numbers and only the order of the sums differs.
Weight exactWeight(int64_t N, int64_t K, uint32_t seed) {
    Weight w(DType::Float16, {N, K});
    const auto v = randomValues(w.count(), seed);
    for (size_t i = 0; i < w.count(); ++i) w.mutableHalf()[i] = floatToHalf(bf16ToFloat(floatToBf16(v[i])));
    return w;
}

std::vector<float> exactInput(int64_t M, int64_t K, uint32_t seed) {
    auto v = randomValues(static_cast<size_t>(M * K), seed);
    for (auto& x : v) x = bf16ToFloat(floatToBf16(x));
    return v;
}

Weight packedFor(const Weight& w, const gemm::Kernels& k) {
    Weight p = w;
    if (k.bf16) p.packPanelsBf16();
    else p.packPanels();
    return p;
}

bool close(const std::vector<float>& got, const std::vector<float>& want) {
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::abs(got[i] - want[i]) <= 1e-3f * (1.0f + std::abs(want[i])))) return false;
    return true;
}

// The path's products against the plain path's on small sizes that leave partial row and
// column blocks: depths that fill whole tiles and depths that do not, the fused GELU, the
// residual, and the few-row products of a decoder step.
bool selfCheck(const gemm::Kernels& k) {
    const gemm::Kernels& ref = gemm::plain::table;
    for (int64_t K : {96, 70}) {
        const Weight w = exactWeight(45, K, 11 + static_cast<uint32_t>(K));
        const Weight wRef = packedFor(w, ref), wk = packedFor(w, k);
        const auto bias = exactInput(1, 45, 3);
        for (int64_t M : {37, 3}) {
            const auto x = exactInput(M, K, 5);
            for (int variant = 0; variant < 3; ++variant) {
                const bool gelu = variant == 1, residual = variant == 2;
                std::vector<float> want = exactInput(M, 45, 7), got = want;
                ref.packedLinear(x.data(), M, wRef, bias.data(), want.data(), gelu, residual);
                k.packedLinear(x.data(), M, wk, bias.data(), got.data(), gelu, residual);
                if (!close(got, want)) return false;
            }
        }
        const Weight halfPanels = packedFor(w, gemm::plain::table);
        const auto x = exactInput(3, K, 9);
        std::vector<float> want(3 * 45), got(3 * 45);
        const gemm::StepProduct refStep{x.data(), &halfPanels, bias.data(), want.data()};
        const gemm::StepProduct step{x.data(), &halfPanels, bias.data(), got.data()};
        ref.packedSteps(3, &refStep, 1);
        k.packedSteps(3, &step, 1);
        if (!close(got, want)) return false;
    }
    return true;
}

template <typename F>
double bestSeconds(F&& f, int runs) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The encoder's products and the decoder's steps, by their share of a transcription's time.
constexpr double kProductShare = 0.84, kStepShare = 0.16;
constexpr int64_t kM = 256, kN = 256, kK = 512;       // an encoder-like product, 67 MFLOP
constexpr int64_t kStepN = 1024, kStepK = 512;        // four rows of a decoder step, 4 MFLOP

// Turns of the calibration: each times every path once, in an order that moves round.
constexpr int kTurns = 5;
// How much faster another path must be before the most capable one is left: less is within what
// a shared machine's measurements sway by, and a choice kept for good must not hang on noise.
constexpr double kMargin = 0.10;
// A path's second best turn within this of its best: two turns agree on its speed, so other work
// slowed neither, and the choice may be kept. (Other work only ever adds time; one lucky turn of
// each path is what ranks them.)
constexpr double kSteadySpread = 1.25;

double scoreOf(double productSeconds, double stepSeconds) {
    const double s = kProductShare * productSeconds / (2.0 * kM * kN * kK) + kStepShare * stepSeconds / (2.0 * 4 * kStepN * kStepK);
    return s * 1e12;  // picoseconds per multiply-add-weighted flop: a readable number
}

// One path's work for its turns, packed once.
struct Fixture {
    Weight w, step;
    std::vector<float> x, xs, y, ys;
    explicit Fixture(const gemm::Kernels& k)
        : w(packedFor(exactWeight(kN, kK, 21), k)),
          step(packedFor(exactWeight(kStepN, kStepK, 22), gemm::plain::table)),
          x(exactInput(kM, kK, 23)),
          xs(exactInput(4, kStepK, 24)),
          y(static_cast<size_t>(kM * kN)),
          ys(static_cast<size_t>(4 * kStepN)) {}
    void product(const gemm::Kernels& k) { k.packedLinear(x.data(), kM, w, nullptr, y.data(), false, false); }
    void steps(const gemm::Kernels& k) {
        const gemm::StepProduct sp{xs.data(), &step, nullptr, ys.data()};
        k.packedSteps(4, &sp, 1);
    }
};

// The calibration's own clock: a path's first turn packs its fixture and runs it once untimed
// (buffers grow on the first run).
class Clock {
public:
    void operator()(const gemm::Kernels& k, Measurement& m) {
        auto found = std::find_if(fixtures_.begin(), fixtures_.end(), [&](const auto& f) { return f.first == &k; });
        if (found == fixtures_.end()) {
            fixtures_.emplace_back(&k, std::make_unique<Fixture>(k));
            found = fixtures_.end() - 1;
            found->second->product(k);
            found->second->steps(k);
        }
        Fixture& f = *found->second;
        m.productSeconds = bestSeconds([&] { f.product(k); }, 1);
        m.stepSeconds = bestSeconds([&] { f.steps(k); }, 3);
    }

private:
    std::vector<std::pair<const gemm::Kernels*, std::unique_ptr<Fixture>>> fixtures_;
};

// The calling thread kept on the core it is on while the paths are timed: on a processor with
// cores of two kinds, a thread moved between them would compare paths timed on different cores.
class OnThisCore {
public:
    OnThisCore() {
        const int core = sched_getcpu();
        if (core < 0 || core >= CPU_SETSIZE || pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~OnThisCore() {
        if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    OnThisCore(const OnThisCore&) = delete;
    OnThisCore& operator=(const OnThisCore&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// ---- The active path ----

// Why the choice could not be kept, in the words of the app's other messages about files.
std::string keepFailure(const std::filesystem::path& file, const std::exception& error) {
    std::string why;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error);
        system && (system->code().category() == std::generic_category() ||
                   system->code().category() == std::system_category())) {
        switch (system->code().value()) {
            case EROFS: why = "fica num disco somente leitura"; break;
            case EACCES:
            case EPERM: why = "sem permissão para gravar"; break;
            case ENOSPC:
            case EDQUOT: why = "sem espaço livre no disco"; break;
            case ENOTDIR:
            case EEXIST:
            case EISDIR: why = "o caminho está tomado por outro arquivo ou pasta"; break;
            default: why = system->code().message();
        }
    } else {
        why = error.what();
    }
    return "não consegui guardar a escolha de cálculo deste processador em " + file.string() + " (" + why +
           "); ela será medida de novo no próximo início";
}

std::atomic<int> activePath{-1};
std::once_flag chooseOnce;
Choice chosen;

void choose() {
    std::vector<Path> candidates;
    const bool fp32 = float32Only();
    for (Path p : kAllPaths)
        if (runnable(p) && !(fp32 && bf16(p))) candidates.push_back(p);
    if (const char* env = std::getenv("SONAVEL_KERNELS"); env && *env) {
        Path p;
        if (!fromName(env, p))
            std::fprintf(stderr, "sonavel: SONAVEL_KERNELS=%s names no kernel path (plain, avx2, avx512, avx512-bf16, amx)\n", env);
        else if (!runnable(p))
            std::fprintf(stderr, "sonavel: SONAVEL_KERNELS=%s cannot run here: %s\n", env, whyNot(p).c_str());
        else {
            chosen.path = p;
            chosen.how = "forced by SONAVEL_KERNELS";
            return;
        }
    }
    const auto file = cacheFile();
    const std::string key = cacheKey(fp32);
    Path cached;
    if (readCached(file, key, cached) && std::find(candidates.begin(), candidates.end(), cached) != candidates.end()) {
        chosen.path = cached;
        chosen.how = "cached in " + file.string();
        return;
    }
    chosen = calibrate(candidates);
    // A choice other work swayed is not kept for every later start.
    if (!chosen.steady) return;
    try {
        writeCached(file, key, chosen.path);
    } catch (const std::exception& e) {
        // Only speed is lost: the next start measures again. Said in the user's words, as the
        // command line's other lines are.
        std::fprintf(stderr, "sonavel: %s\n", keepFailure(file, e).c_str());
    }
}

void ensureChosen() {
    std::call_once(chooseOnce, [] {
        choose();
        int expected = -1;
        activePath.compare_exchange_strong(expected, static_cast<int>(chosen.path));
    });
}

}  // namespace

const char* name(Path path) {
    switch (path) {
        case Path::Plain: return "plain";
        case Path::Avx2: return "avx2";
        case Path::Avx512: return "avx512";
        case Path::Avx512Bf16: return "avx512-bf16";
        case Path::Amx: return "amx";
    }
    return "?";
}

bool fromName(const std::string& text, Path& path) {
    for (Path p : kAllPaths)
        if (text == name(p)) {
            path = p;
            return true;
        }
    return false;
}

bool bf16(Path path) { return path == Path::Avx512Bf16 || path == Path::Amx; }

bool runnable(Path path) { return whyNot(path).empty(); }

std::string whyNot(Path path) {
    const Cpu& c = cpu();
    switch (path) {
        case Path::Plain: return {};
        case Path::Avx2: return c.avx2 ? "" : "no AVX2 with FMA and F16C on this processor";
        case Path::Avx512: return c.avx512 ? "" : "no AVX-512 (F, DQ, BW, VL) on this processor";
        case Path::Avx512Bf16: return c.avx512bf16 ? "" : "no AVX-512 bfloat16 products on this processor";
        case Path::Amx:
            if (!c.amx) return "no AMX bfloat16 tiles on this processor";
            return tilePermission() ? "" : "the kernel did not grant this process the AMX tile state";
    }
    return "unknown path";
}

std::string processorModel() { return cpu().model; }

Path active() {
    const int p = activePath.load(std::memory_order_relaxed);
    if (p >= 0) return static_cast<Path>(p);
    ensureChosen();
    return static_cast<Path>(activePath.load());
}

void setActive(Path path) {
    if (!runnable(path)) throw std::invalid_argument(std::string("the ") + name(path) + " kernels cannot run here: " + whyNot(path));
    ensureChosen();
    activePath.store(static_cast<int>(path));
}

bool avx2Active() { return active() >= Path::Avx2; }
bool avx512Active() { return active() >= Path::Avx512; }

const Choice& firstChoice() {
    ensureChosen();
    return chosen;
}

Choice calibrate(const std::vector<Path>& candidates) {
    std::vector<const gemm::Kernels*> tables;
    for (Path p : candidates) tables.push_back(&gemm::kernelsFor(p));
    return gemm::calibrateTables(tables);
}

std::filesystem::path cacheFile() {
    return platform::folders::cacheHome() / "sonavel" / "kernels";
}

// What of this build changes the paths' timings: an unoptimised or sanitized build times every
// path slower, and unevenly (the plain path most), and a baseline above x86-64 vectorises the plain
// path. Such a build's choice is no guide for a release build's, nor the reverse.
std::string buildKind() {
    std::string kind;
#if defined(__OPTIMIZE__)
    kind = "optimised";
#else
    kind = "unoptimised";
#endif
#if defined(__AVX512F__)
    kind += " baseline-avx512";
#elif defined(__AVX2__)
    kind += " baseline-avx2";
#else
    kind += " baseline-x86-64";
#endif
#if defined(SONAVEL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    kind += " sanitized";
#endif
    return kind;
}

// The processor model, the instruction sets it offers here (a virtual machine may hide some),
// the kind of build that measured, and the version of the kernels' calibration, which changes
// when the kernels or their measuring do. Lines of earlier versions are never read again.
std::string cacheKey(bool fp32Only) {
    const Cpu& c = cpu();
    std::string key = "kernels-6 " + c.model + " [";
    for (Path p : kAllPaths)
        if (runnable(p)) key += std::string(" ") + name(p);
    key += " ] {" + buildKind() + "}";
    if (fp32Only) key += " fp32";
    return key;
}

namespace {

// The cache's lines, one a processor: a few hundred bytes. The folder is the user's to clean, sync
// or share: a pipe or a device at the name must neither hold the start nor fill the memory, and
// reads as no lines (the file is then written anew).
std::istringstream cachedLines(const std::filesystem::path& file) {
    constexpr std::size_t kMaxCacheBytes = 1 << 20;
    return std::istringstream(platform::readRegularFile(file, kMaxCacheBytes).value_or(std::string()));
}

}  // namespace

bool readCached(const std::filesystem::path& file, const std::string& key, Path& path) {
    std::istringstream in = cachedLines(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos || line.compare(0, tab, key) != 0 || tab != key.size()) continue;
        return fromName(line.substr(tab + 1), path);
    }
    return false;
}

void writeCached(const std::filesystem::path& file, const std::string& key, Path path) {
    std::vector<std::string> lines;
    {
        std::istringstream in = cachedLines(file);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.compare(0, key.size() + 1, key + "\t") != 0) lines.push_back(line);
    }
    lines.push_back(key + "\t" + name(path));
    if (std::error_code made; !platform::folders::makeFolders(file.parent_path(), made))
        throw std::filesystem::filesystem_error("cannot create directories", file.parent_path(), made);
    std::string text;
    for (const auto& l : lines) text += l + '\n';
    // Written aside under a fresh name and renamed, so a reader never sees half a file, and a link
    // left in the folder is never written through. A failure leaves no file of its own behind: a
    // full disk fails every start the same way.
    if (auto failure = platform::replaceFile(file, text)) {
        // With the system's reason (a full disk, a read-only one), for the line the user reads.
        throw std::filesystem::filesystem_error("cannot write", failure->path,
                                                std::error_code(failure->code ? failure->code : EIO, std::generic_category()));
    }
}

}  // namespace platform::runtime::kernels

namespace platform::runtime::gemm {

kernels::Choice calibrateTables(const std::vector<const Kernels*>& candidates, const Timing& timing) {
    kernels::Choice choice;
    choice.how = "calibrated";
    // On the calling thread alone: the pool may be busy with other work, and one thread's rate
    // is what ranks the paths.
    const ThreadPool::Serial serial;
    // The pool counts the processors of the thread that first asks for it, and its workers keep
    // that thread's affinity: made while this thread is held to one core (the products ask for
    // the thread count), it would hold every loop of the process there.
    (void)ThreadPool::threadCount();
    const kernels::OnThisCore pinned;
    std::vector<size_t> timed;  // the correct ones, by their index in candidates
    for (size_t i = 0; i < candidates.size(); ++i) {
        kernels::Measurement m;
        m.path = candidates[i]->path;
        try {
            m.correct = kernels::selfCheck(*candidates[i]);
        } catch (const std::exception&) {
            m.correct = false;
        }
        if (m.correct) timed.push_back(i);
        choice.measured.push_back(m);
    }
    if (timed.empty()) return choice;

    // Turn by turn, every path once, each turn starting one path further on: other work that
    // comes and goes slows a turn of each path, not all the turns of one, and each path keeps its
    // best turn (slowness is all a busy machine can add).
    kernels::Clock clock;
    std::vector<std::vector<double>> scores(candidates.size());
    for (int turn = 0; turn < kernels::kTurns; ++turn)
        for (size_t j = 0; j < timed.size(); ++j) {
            const size_t i = timed[(static_cast<size_t>(turn) + j) % timed.size()];
            kernels::Measurement one;
            one.path = candidates[i]->path;
            if (timing) timing(*candidates[i], one);
            else clock(*candidates[i], one);
            kernels::Measurement& m = choice.measured[i];
            m.productSeconds = turn == 0 ? one.productSeconds : std::min(m.productSeconds, one.productSeconds);
            m.stepSeconds = turn == 0 ? one.stepSeconds : std::min(m.stepSeconds, one.stepSeconds);
            scores[i].push_back(kernels::scoreOf(one.productSeconds, one.stepSeconds));
        }

    // The most capable correct path unless another is clearly faster.
    size_t fallback = timed.front(), fastest = timed.front();
    for (size_t i : timed) {
        kernels::Measurement& m = choice.measured[i];
        m.score = kernels::scoreOf(m.productSeconds, m.stepSeconds);
        if (m.path > choice.measured[fallback].path) fallback = i;
        if (m.score < choice.measured[fastest].score) fastest = i;
        std::vector<double> turns = scores[i];
        std::sort(turns.begin(), turns.end());
        if (turns.size() > 1 && !(turns[1] <= kernels::kSteadySpread * turns[0])) choice.steady = false;
    }
    const bool clearly = choice.measured[fastest].score < (1.0 - kernels::kMargin) * choice.measured[fallback].score;
    choice.path = choice.measured[clearly ? fastest : fallback].path;
    if (!choice.steady) choice.how = "calibrated on a busy processor (measured again at the next start)";
    return choice;
}

}  // namespace platform::runtime::gemm
