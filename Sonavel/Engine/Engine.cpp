#include "Sonavel/Engine/Engine.h"

#include <cmath>
#include <fstream>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/ML/Runtime/Ops/KeptMemory.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Sonavel/Engine/Hallucination.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

std::mutex statusMutex;
Engine::StatusCallback& statusCallback() {
    static Engine::StatusCallback callback;
    return callback;
}

// Whether some stretch of half a minute (a live chunk's length, a window of the model) is louder than
// quiet: over a whole track, a few sentences in an hour of silence average below the level and would
// be dropped with the silence. Every stretch is whole, the last one ending at the last sample, so a
// handful of samples at the end is never judged alone; audio no longer than one stretch is judged whole.
bool audible(const std::vector<float>& samples) {
    constexpr std::size_t stretch = 480000;
    const std::size_t n = samples.size();
    for (std::size_t first = 0; first < n; first += stretch) {
        const std::size_t begin = n > stretch ? std::min(first, n - stretch) : 0;
        const std::size_t count = std::min(stretch, n);
        float sum = 0;
        for (std::size_t i = begin; i < begin + count; ++i) sum += samples[i] * samples[i];
        if (std::sqrt(sum / float(count)) > 0.002f) return true;
    }
    return false;
}

Engine::PreparedCallback& preparedCallback() {
    static Engine::PreparedCallback callback;
    return callback;
}

void prepared(bool loaded) {
    Engine::PreparedCallback callback;
    {
        std::lock_guard guard(statusMutex);
        callback = preparedCallback();
    }
    if (callback) callback(loaded);
}

// The pipeline in `slot`, loaded first when it is not there; a load that ran tells how it ended.
template <typename Pipeline, typename Load>
std::shared_ptr<Pipeline> keepPrepared(std::shared_ptr<Pipeline>& slot, Load&& load) {
    if (slot) return slot;
    try {
        slot = load();
    } catch (...) {
        prepared(false);
        throw;
    }
    prepared(true);
    return slot;
}

void touch(const fs::path& file) { std::ofstream(file, std::ios::app); }

// Any regular file below the folder, the hub cache's own bookkeeping aside.
bool holdsAnyFile(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == ".cache") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec)) return true;
    }
    return false;
}

std::string replaceAll(const std::string& text, const char* pattern, const char* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), 0, status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    matcher.reset(input);
    icu::UnicodeString out = matcher.replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
    if (U_FAILURE(status)) return text;
    std::string result;
    out.toUTF8String(result);
    return result;
}

// What the models of one kind keep between predictions serves every run of that kind under way
// (a live chunk's transcription beside a whole track's): it goes once the last of them ends,
// however it ends. The models are the process's, so the count is too.
class LetGoAfter {
public:
    explicit LetGoAfter(platform::runtime::KeptKind kind) : kind_(kind) {
        std::lock_guard guard(runs().mutex);
        ++runs().under[index()];
    }
    LetGoAfter(const LetGoAfter&) = delete;
    LetGoAfter& operator=(const LetGoAfter&) = delete;
    ~LetGoAfter() {
        // Under the lock: a run that starts meanwhile keeps what it makes.
        std::lock_guard guard(runs().mutex);
        if (--runs().under[index()] == 0) platform::runtime::KeptMemory::release(kind_);
    }

private:
    struct Runs {
        std::mutex mutex;
        int under[2] = {0, 0};
    };
    static Runs& runs() {
        static auto* all = new Runs;  // outlives the engines that statics hold
        return *all;
    }
    std::size_t index() const { return kind_ == platform::runtime::KeptKind::speech ? 0 : 1; }
    platform::runtime::KeptKind kind_;
};

std::int64_t sampleIndex(float seconds) {
    float scaled = seconds * 16000.0f;
    if (!std::isfinite(scaled)) return scaled > 0 ? INT64_MAX : 0;
    if (scaled >= 9.0e18f) return INT64_MAX;
    if (scaled <= -9.0e18f) return INT64_MIN;
    return std::int64_t(scaled);
}

}  // namespace

Engine& Engine::shared() {
    static Engine engine(packageModelProvider());
    return engine;
}

Engine::Engine(ModelProvider provider) : provider_(std::move(provider)) {}

void Engine::setProvider(ModelProvider provider) {
    std::scoped_lock guard(providerMutex_, whisperMutex_, speakersMutex_);
    provider_ = std::move(provider);
    whisper_.reset();
    speakers_.reset();
}

ModelProvider Engine::provider() {
    std::lock_guard guard(providerMutex_);
    return provider_;
}

void Engine::setOnStatus(StatusCallback callback) {
    std::lock_guard guard(statusMutex);
    statusCallback() = std::move(callback);
}

bool Engine::hasOnStatus() {
    std::lock_guard guard(statusMutex);
    return bool(statusCallback());
}

void Engine::setOnPrepared(PreparedCallback callback) {
    std::lock_guard guard(statusMutex);
    preparedCallback() = std::move(callback);
}

void Engine::status(const std::string& text, std::optional<double> progress) {
    StatusCallback callback;
    {
        std::lock_guard guard(statusMutex);
        callback = statusCallback();
    }
    if (callback) callback(text, progress);
}

fs::path Engine::modelsBase() { return Paths::dir("models"); }
fs::path Engine::speechFolder() {
    return modelsBase() / "models" / speechRepo / Settings::shared().speechModelFolder();
}
fs::path Engine::speakerFolder() { return modelsBase() / "models" / speakerRepo; }

std::shared_ptr<SpeechPipeline> Engine::prepareWhisper() {
    std::lock_guard guard(whisperMutex_);
    return keepPrepared(whisper_, [this] { return loadWhisper(); });
}

std::shared_ptr<SpeechPipeline> Engine::loadWhisper() {
    ModelProvider p = provider();
    // The setting names a folder inside the models folder; anything else (a path) is not used,
    // since a failed load removes the folder it names.
    std::string problem;
    const std::string model = Settings::shared().speechModelFolder(&problem);
    if (!problem.empty()) Alerts::failure("Modelo do Whisper inválido", problem);
    const fs::path base = modelsBase();
    const fs::path home = modelsBase() / "models" / speechRepo / model;
    bool retried = false;
    for (;;) {
        fs::path folder = home;
        if (fs::exists(folder / readyMarker)) {
            status("Preparando o modelo para o seu computador (na primeira vez leva uns minutos)", std::nullopt);
        } else {
            status("Baixando o modelo de transcrição (1,5 GB)", 0.0);
            if (!p.downloadSpeech) throw std::runtime_error("nenhum modelo de transcrição disponível para baixar");
            folder = p.downloadSpeech(model, base, [](double fraction) {
                status("Baixando o modelo de transcrição (1,5 GB)", fraction);
            });
            status("Preparando o modelo para o seu computador (na primeira vez leva uns minutos)", std::nullopt);
        }
        std::error_code ec;
        fs::create_directories(base, ec);
        try {
            if (!p.loadSpeech) throw std::runtime_error("nenhum modelo de transcrição disponível");
            auto kit = p.loadSpeech(model, base, folder);
            if (!kit) throw std::runtime_error("o modelo de transcrição não carregou");
            touch(folder / readyMarker);
            return kit;
        } catch (const ModelFolderDamaged&) {
            // Only the folder's own files justify throwing away what may be 1.5 GB of model.
            if (retried) throw;
            fs::remove_all(home, ec);
            retried = true;
        }
    }
}

std::shared_ptr<SpeakerPipeline> Engine::prepareSpeakers() {
    std::lock_guard guard(speakersMutex_);
    return keepPrepared(speakers_, [this] { return loadSpeakers(); });
}

std::shared_ptr<SpeakerPipeline> Engine::loadSpeakers() {
    ModelProvider p = provider();
    const fs::path base = modelsBase();
    const fs::path folder = speakerFolder();
    bool retried = false;
    for (;;) {
        bool present = fs::exists(folder / readyMarker);
        status(present ? "Preparando a separação de vozes" : "Baixando o modelo de separação de vozes", std::nullopt);
        std::error_code ec;
        fs::create_directories(base, ec);
        try {
            if (!p.loadSpeakers) throw std::runtime_error("nenhum modelo de separação de vozes disponível");
            auto kit = p.loadSpeakers(base, present ? std::optional<fs::path>(folder) : std::nullopt, !present);
            if (!kit) throw std::runtime_error("o modelo de separação de vozes não carregou");
            fs::create_directories(folder, ec);
            touch(folder / readyMarker);
            return kit;
        } catch (const ModelFolderDamaged&) {
            // A download that brought no model file at all: the hub does not have them, which the
            // loader can only tell as a bundle that is not there.
            if (!present && !holdsAnyFile(folder))
                throw std::runtime_error("o servidor de modelos não tem os modelos de separação de vozes");
            // A failed download leaves its partial files for the next attempt to resume from.
            if (retried) throw;
            fs::remove_all(folder, ec);
            retried = true;
        }
    }
}

void Engine::prepareAll() {
    prepareWhisper();
    prepareSpeakers();
}

std::optional<Diarization> Engine::diarize(const std::vector<float>& samples) {
    if (samples.size() <= 48000) return std::nullopt;
    if (!audible(samples)) return std::nullopt;
    auto kit = prepareSpeakers();
    std::lock_guard guard(diarizeMutex_);
    const platform::runtime::ThreadPool::Activity activity("speakers");
    // The models' working buffers serve one separation's many chunks; kept after it, they would
    // take a gigabyte from the next recording while the app waits.
    const LetGoAfter letGo(platform::runtime::KeptKind::speakers);
    return kit->diarize(samples);
}

narvox::DecodingOptions Engine::decodingOptions() {
    narvox::DecodingOptions::Arguments a;
    a.verbose = false;
    a.task = narvox::DecodingTask::transcribe;
    a.language = "pt";
    a.temperature = 0.0f;
    a.temperatureIncrementOnFallback = 0.2f;
    a.temperatureFallbackCount = 5;
    a.sampleLength = narvox::Constants::maxTokenContext;
    a.topK = 5;
    a.usePrefillPrompt = true;
    a.detectLanguage = false;
    a.skipSpecialTokens = true;
    a.withoutTimestamps = false;
    a.wordTimestamps = false;
    a.maxInitialTimestamp = std::nullopt;
    a.maxWindowSeek = std::nullopt;
    a.clipTimestamps = {};
    a.windowClipTime = 1.0f;
    a.promptTokens = std::nullopt;
    a.prefixTokens = std::nullopt;
    a.suppressBlank = false;
    a.suppressTokens = std::nullopt;
    a.compressionRatioThreshold = 2.4f;
    a.logProbThreshold = -1.0f;
    a.firstTokenLogProbThreshold = -1.5f;
    a.noSpeechThreshold = 0.6f;
    a.concurrentWorkerCount = std::nullopt;
    a.chunkingStrategy = narvox::ChunkingStrategy::vad;
    return narvox::DecodingOptions(a);
}

std::vector<Segment> Engine::filter(const std::vector<narvox::TranscriptionSegment>& segments,
                                    const std::vector<float>& samples, double offset, Channel channel) {
    std::vector<Segment> kept;
    const std::int64_t count = std::int64_t(samples.size());
    for (const auto& s : segments) {
        std::string t = replaceAll(s.text, "<\\|[^|]*\\|>", "");
        t = replaceAll(t, "\\s+", " ");
        t = trimWhitespaceAndNewlines(t);
        std::int64_t a = sampleIndex(s.start);
        std::int64_t lo = a < 0 ? 0 : std::min(a, count);
        std::int64_t b = sampleIndex(s.end);
        std::int64_t hi = std::max(lo, std::min(b, count));
        if (t.empty() || hi == lo) continue;
        if (voicedSeconds(samples.data() + lo, std::size_t(hi - lo)) < 0.4f) continue;
        if (Hallucination::isJunk(t, s.noSpeechProb, s.avgLogprob)) continue;
        Segment out;
        out.channel = channel;
        out.start = offset + double(s.start);
        out.end = offset + double(s.end);
        out.text = t;
        kept.push_back(std::move(out));
    }
    return kept;
}

std::vector<Segment> Engine::transcribe(const std::vector<float>& samples, double offset, Channel channel, bool) {
    if (samples.size() <= 8000) return {};
    if (!audible(samples)) return {};
    auto kit = prepareWhisper();
    std::vector<narvox::TranscriptionSegment> all;
    {
        // Not one at a time: a recording's live chunk is transcribed while the last meeting's
        // track still is, each call's windows decoded side by side on the same models.
        const platform::runtime::ThreadPool::Activity activity("transcription");
        // What the decoder keeps of the windows under way serves only them.
        const LetGoAfter letGo(platform::runtime::KeptKind::speech);
        all = kit->transcribe(samples, decodingOptions());
    }
    return filter(all, samples, offset, channel);
}

}  // namespace sonavel
