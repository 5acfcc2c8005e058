/*
 * Checks how unset settings are turned into working values. The fields stay empty until the caller
 * fills them, and the effective and should methods work out defaults on request without writing
 * them back. One setting can therefore decide another, as a model folder does for loading.
 */
#include <gtest/gtest.h>

#include "Narvox/Core/NarvoxConfig.h"
#include "Narvox/Utilities/WhisperError.h"

using namespace narvox;
using Level = tessar::Logging::LogLevel;

TEST(NarvoxConfig, OnlyModelGiven) {
    NarvoxConfig c({.model = "base"});
    EXPECT_EQ(c.model, "base");
    // For the optional fields this asks whether a value was given, not what it is. An unset load
    // has to stay distinct from false, because shouldLoad() treats the two differently.
    EXPECT_FALSE(c.downloadBase || c.modelRepo || c.modelToken || c.modelEndpoint || c.modelFolder ||
                 c.tokenizerFolder || c.computeOptions || c.audioInputConfig() || c.logitsFilters ||
                 c.prewarm || c.load);
    EXPECT_FALSE(c.audioProcessor || c.featureExtractor || c.audioEncoder || c.textDecoder ||
                 c.segmentSeeker || c.voiceActivityDetector);
    EXPECT_EQ(c.effectiveModelRepo(), "tessarinc/narvox-coreml");
    EXPECT_EQ(c.effectiveModelEndpoint(), "https://huggingface.co");
    EXPECT_FALSE(c.shouldPrewarm());
    EXPECT_FALSE(c.shouldLoad());
    EXPECT_FALSE(c.effectiveTokenizerFolder());
    const ModelComputeOptions compute = c.effectiveComputeOptions();
    EXPECT_EQ(compute.melCompute, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(compute.audioEncoderCompute, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(compute.textDecoderCompute, platform::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(NarvoxConfig, DerivedSettings) {
    // An explicit load value wins. Without one, a given model folder is enough to load, so the
    // folder alone gives true and the folder with load = false gives false.
    EXPECT_TRUE(NarvoxConfig({.modelFolder = "/models/base"}).shouldLoad());
    EXPECT_FALSE(NarvoxConfig({.modelFolder = "/models/base", .load = false}).shouldLoad());
    EXPECT_TRUE(NarvoxConfig({.load = true}).shouldLoad());

    // With verbose off the chosen level is ignored and logging is silent; with it on the level is
    // used as given.
    EXPECT_EQ(NarvoxConfig({.verbose = false, .logLevel = Level::debug}).effectiveLogLevel(), Level::none);
    EXPECT_EQ(NarvoxConfig({.verbose = true, .logLevel = Level::error}).effectiveLogLevel(), Level::error);

    // The tokenizer folder falls back to the download base, and its own setting takes precedence
    // when both are present.
    EXPECT_EQ(NarvoxConfig({.downloadBase = "/d"}).effectiveTokenizerFolder(), std::filesystem::path("/d"));
    EXPECT_EQ(NarvoxConfig({.downloadBase = "/d", .tokenizerFolder = "/t"}).effectiveTokenizerFolder(),
              std::filesystem::path("/t"));

    NarvoxConfig c;
    c.setAudioInputConfig(AudioInputOptions(AudioInputOptions::ChannelMode::specificChannel(1),
                                            AudioInputOptions::AudioLoadingMode::fullFile()));
    ASSERT_TRUE(c.audioInputConfigStorage);
    EXPECT_EQ(c.audioInputConfigStorage->channelMode, AudioInputOptions::ChannelMode::specificChannel(1));
    // The getter reads this storage, so clearing it also clears what audioInputConfig() returns.
    c.audioInputConfigStorage.reset();
    EXPECT_FALSE(c.audioInputConfig());

    c.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
    // An empty filter list is a choice of its own and must not be confused with no list given.
    EXPECT_TRUE(c.logitsFilters && c.logitsFilters->empty());
}

// A repository must be exactly an owner and a name in plain characters. Parent folders, extra
// parts, a missing name and a space are refused with modelsUnavailable.
TEST(NarvoxConfig, RepositoryFromSettingsMustBePlain) {
    for (const char* repo : {"../../etc", "owner/name/../x", "owner", "owner/na me"}) {
        try {
            NarvoxConfig({.modelRepo = repo}).effectiveModelRepo();
            // ADD_FAILURE records the miss without leaving the test, so the remaining names are
            // still tried.
            ADD_FAILURE() << repo;
        } catch (const WhisperError& e) {
            EXPECT_EQ(e.errorCase(), WhisperError::Case::modelsUnavailable);
        }
    }
    EXPECT_EQ(NarvoxConfig({.modelRepo = "acme/whisper-coreml"}).effectiveModelRepo(), "acme/whisper-coreml");
}
