#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The instruction-set paths of the runtime's products. One binary carries every path; each
// path's kernels are compiled for their own instruction set and the one products take is
// picked at run time: the path SONAVEL_KERNELS names (plain, avx2, avx512, avx512-bf16, amx),
// else the choice cached for this processor model and kind of build, else a short calibration
// that times the paths this processor can run and takes the fastest one that also passes a
// self-check against the plain path. SONAVEL_PRECISION=fp32 leaves out the bfloat16 paths.
namespace platform::runtime::kernels {

enum class Path { Plain, Avx2, Avx512, Avx512Bf16, Amx };
inline constexpr Path kAllPaths[] = {Path::Plain, Path::Avx2, Path::Avx512, Path::Avx512Bf16, Path::Amx};

const char* name(Path path);
bool fromName(const std::string& text, Path& path);
// Paths whose large products multiply bfloat16 pairs (weights packed as bfloat16 at load).
bool bf16(Path path);

// Whether this processor and the operating system let the path run, and if not why (for
// reports and test output). AMX also needs the kernel's permission for the tile state, asked
// once per process.
bool runnable(Path path);
std::string whyNot(Path path);
// This processor's name and family/model/stepping.
std::string processorModel();

// The path products take now (chosen at first use) and a change of it, for comparisons and
// tests: weights packed before the change keep their layout and still multiply correctly.
Path active();
void setActive(Path path);  // invalid_argument when this processor cannot run it
// Shortcuts for the kernels outside the products (convolutions, recurrences, element-wise).
bool avx2Active();
bool avx512Active();

struct Measurement {
    Path path;
    bool correct = false;       // the self-check against the plain path passed
    double productSeconds = 0;  // one encoder-sized product on one thread
    double stepSeconds = 0;     // one four-row decoder-step product on one thread
    double score = 0;           // weighted time, lower is better
};
struct Choice {
    Path path = Path::Plain;
    std::string how;                   // "calibrated", "cached in <file>", "forced by SONAVEL_KERNELS"
    std::vector<Measurement> measured;  // empty unless calibrated
    // The calibration's turns agreed with one another: the choice is worth keeping. When other
    // work swayed them, the choice serves this process only and the next start measures again.
    bool steady = true;
};
// How the active path was chosen at first use.
const Choice& firstChoice();

// Times the given paths now (single-threaded, well under a second in all) and returns the
// fastest correct one; a path that fails its self-check is never chosen. The paths are timed in
// turns, each keeping its best turn, so a burst of other work slows one turn of every path
// rather than all of one path's, all on the core the calling thread is on; and the most capable
// correct path (the last in kAllPaths's order) is left only for one that is clearly faster,
// never on a near tie.
Choice calibrate(const std::vector<Path>& candidates);

// The cache of choices: one line per processor model and kind of build, "key<TAB>path".
std::filesystem::path cacheFile();  // $XDG_CACHE_HOME/sonavel/kernels, else ~/.cache/sonavel/kernels
std::string cacheKey(bool float32Only);
// What of this build sways the timings (optimisation, baseline instruction set, sanitizers), as the
// key names it.
std::string buildKind();
bool readCached(const std::filesystem::path& file, const std::string& key, Path& path);
void writeCached(const std::filesystem::path& file, const std::string& key, Path path);

}  // namespace platform::runtime::kernels
