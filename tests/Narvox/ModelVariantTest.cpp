/*
 * Checks how a Whisper variant is named, recognised and listed: descriptions and tokenizer
 * repositories, detection from two model dimensions, and the reduction of repository file paths to
 * a sorted list of model folders. It also covers device lookup with and without a caller's own
 * table, and the texts and busy flags of model states. The helpers are called directly with
 * literal input, and no model is loaded.
 */
#include <gtest/gtest.h>

#include "Narvox/Utilities/ModelUtilities.h"
#include "TessarCore/ModelState.h"

using namespace narvox;

TEST(ModelVariant, DescriptionsAndRepositories) {
    std::vector<std::string> names;
    // Collecting the names in a list checks the order of allModelVariants along with the texts.
    for (ModelVariant v : allModelVariants) names.push_back(description(v));
    EXPECT_EQ(names, (std::vector<std::string>{"tiny", "tiny.en", "base", "base.en", "small", "small.en",
                                               "medium", "medium.en", "large", "large-v2", "large-v3"}));
    int english = 0;
    for (ModelVariant v : allModelVariants) english += isMultilingual(v) ? 0 : 1;
    // The four are tiny.en, base.en, small.en and medium.en; the large variants have no English
    // form.
    EXPECT_EQ(english, 4);
    EXPECT_FALSE(isMultilingual(ModelVariant::mediumEn));
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev3), "openai/whisper-large-v3");
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::tinyEn), "openai/whisper-tiny.en");
}

// The logits size picks the family and the encoder size picks the member. 51864 means
// English-only, 51865 multilingual, and 51866 gives large-v3 whatever the encoder size, even 7. An
// unlisted encoder size falls back to the family's base, so 51864 with 1280 is baseEn, while 51865
// with 1280 is largev2. An unknown logits size gives plain base, even where the encoder size would
// fit another variant.
TEST(ModelVariant, DetectionTable) {
    struct Case {
        int64_t logits, encoder;
        ModelVariant expected;
    };
    const Case cases[] = {
        {51864, 384, ModelVariant::tinyEn},   {51864, 512, ModelVariant::baseEn},
        {51864, 768, ModelVariant::smallEn},  {51864, 1024, ModelVariant::mediumEn},
        {51864, 1280, ModelVariant::baseEn},  {51864, 640, ModelVariant::baseEn},
        {51865, 384, ModelVariant::tiny},     {51865, 512, ModelVariant::base},
        {51865, 768, ModelVariant::small},    {51865, 1024, ModelVariant::medium},
        {51865, 1280, ModelVariant::largev2}, {51865, 640, ModelVariant::base},
        {51865, 1152, ModelVariant::base},    {51866, 384, ModelVariant::largev3},
        {51866, 1280, ModelVariant::largev3}, {51866, 7, ModelVariant::largev3},
        {50000, 384, ModelVariant::base},     {0, 1280, ModelVariant::base},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.encoder), c.expected)
            << c.logits << " " << c.encoder;
    }
}

TEST(ModelVariant, FormatModelFiles) {
    EXPECT_TRUE(ModelUtilities::formatModelFiles({}).empty());
    // Files at the top level have no folder and so name no model.
    EXPECT_TRUE(ModelUtilities::formatModelFiles({"config.json", ".gitattributes"}).empty());
    const std::vector<std::string> files = {
        "openai_whisper-large-v3-v20240930_626MB/AudioEncoder.mlmodelc/weights/weight.bin",
        "openai_whisper-large-v3-v20240930_626MB/TextDecoder.mlmodelc/model.mil",
        "openai_whisper-base.en/AudioEncoder.mlmodelc/model.mil",
        "openai_whisper-base/AudioEncoder.mlmodelc/model.mil",
        "openai_whisper-small_216MB/AudioEncoder.mlmodelc/model.mil",  // no "/" right after the size word
        "distil-whisper_distil-large-v3/MelSpectrogram.mlmodelc/model.mil",
        "openai_whisper-tiny/config.json",
        "config.json",
    };
    // The result follows model size and not input order: the large-v3 folder comes first in the
    // input and last here. A folder with just a config.json counts, as openai_whisper-tiny shows.
    EXPECT_EQ(ModelUtilities::formatModelFiles(files),
              (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-base",
                                        "openai_whisper-base.en", "distil-whisper_distil-large-v3",
                                        "openai_whisper-large-v3-v20240930_626MB"}));
}

TEST(ModelVariant, FormatModelFilesDropsUnsafeNames) {
    using namespace std::string_literals;
    // The s suffix keeps the zero byte inside the string; a plain literal converted to std::string
    // would end at "openai_whisper-medium" and test something else. Paths with a parent folder, a
    // backslash, a leading slash or that zero byte are left out, and only the last one remains.
    const std::vector<std::string> files = {
        "../openai_whisper-tiny/x",  // ".." itself is dropped; this one's folder is ".."
        "..\\openai_whisper-base/x",      "/openai_whisper-small/x",
        "openai_whisper-medium\0evil/x"s, "openai_whisper-large-v3/x",
    };
    EXPECT_EQ(ModelUtilities::formatModelFiles(files), (std::vector<std::string>{"openai_whisper-large-v3"}));
}

TEST(ModelVariant, DeviceSupportOnThisMachine) {
    EXPECT_EQ(ModelUtilities::modelSupport("linux").defaultModel, "openai_whisper-base");
    ModelSupportConfig own("own", "1", {DeviceSupport(std::nullopt, {"linux"}, ModelSupport("m", {"m"}))});
    // A table passed by the caller takes the place of the built-in one, so the same device name
    // now gives "m" instead of openai_whisper-base.
    EXPECT_EQ(ModelUtilities::modelSupport("linux", own).defaultModel, "m");
}

TEST(ModelState, DescriptionsAndBusyStates) {
    using tessar::ModelState;
    // The prewarming states are shown to users as Specializing and Specialized, so the text can't
    // be derived from the enumerator's name.
    const std::pair<ModelState, const char*> texts[] = {
        {ModelState::unloading, "Unloading"},     {ModelState::unloaded, "Unloaded"},
        {ModelState::loading, "Loading"},         {ModelState::loaded, "Loaded"},
        {ModelState::prewarming, "Specializing"}, {ModelState::prewarmed, "Specialized"},
        {ModelState::downloading, "Downloading"}, {ModelState::downloaded, "Downloaded"},
    };
    for (const auto& [state, text] : texts) EXPECT_EQ(tessar::description(state), text);
    // These four states and the four below make up the eight listed above: resting states are not
    // busy, and those with work under way are.
    for (auto s : {ModelState::unloaded, ModelState::loaded, ModelState::prewarmed, ModelState::downloaded})
        EXPECT_FALSE(tessar::isBusy(s));
    for (auto s :
         {ModelState::unloading, ModelState::loading, ModelState::prewarming, ModelState::downloading})
        EXPECT_TRUE(tessar::isBusy(s));
}
