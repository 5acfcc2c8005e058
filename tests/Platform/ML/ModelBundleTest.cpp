/*
 * Checks the reading of weight files and model bundles, and the conversion of checkpoints into
 * bundles, mostly by damaging good input and looking at the error. The fixture writes a small set
 * of bundles with random weights; helpers turn them into a checkpoint, whole or in shards, so that
 * converting it back must give the bundles it started from. Failures must arrive as BundleError
 * with a text that tells the fault, and the reader and loader must also name the path. Peak memory
 * is measured where a damaged size could lead to a huge allocation.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <cctype>

#include <nlohmann/json.hpp>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"
#include "tools/bundles/WhisperCheckpoint.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;
using sonavel::test::TempDir;
using sonavel::test::readFile;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next call reads it. Opening it also empties an earlier file of the same name, which
// the case loops rely on.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A safetensors file built by hand: header text and data bytes as given.
std::string rawFile(const std::string& header, const std::string& data) {
    // The length comes first, as eight bytes with the lowest first, built by shifts so that the
    // machine's byte order plays no part. A header of 300 bytes, 0x12c, gives 2c, 01 and six
    // zeros.
    std::string out(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + header + data;
}

TEST(Safetensors, RoundTripKeepsHalfAndFloatTensors) {
    TempDir dir;
    Weight a(DType::Float16, {2, 3}), b(DType::Float32, {4});
    for (int i = 0; i < 6; ++i) a.mutableHalf()[i] = floatToHalf(static_cast<float>(i) - 2.5f);
    for (int i = 0; i < 4; ++i) b.mutableF32()[i] = 1.0f / static_cast<float>(i + 1);
    safetensors::write(dir / "w.safetensors", {{"a", &a}, {"b", &b}});
    // The data after the header starts 8-byte aligned.
    const std::string raw = readFile(dir / "w.safetensors");
    // memcpy takes the length in the machine's own byte order, which agrees with the file's on
    // little-endian processors.
    uint64_t headerLen = 0;
    std::memcpy(&headerLen, raw.data(), 8);
    EXPECT_EQ((8 + headerLen) % 8, 0u);
    auto read = safetensors::read(dir / "w.safetensors");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("a").dtype(), DType::Float16);
    EXPECT_EQ(read.at("a").shape(), (std::vector<int64_t>{2, 3}));
    // Exact comparison is right even for values such as 1/3: the stored bits are not converted on
    // the way, and both sides widen alike.
    EXPECT_EQ(read.at("a").toFloat(), a.toFloat());
    EXPECT_EQ(read.at("b").toFloat(), b.toFloat());
}

TEST(Safetensors, BadFilesAreClearErrorsNamingTheFile) {
    const std::string eight(8, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // Eight 0xff bytes declare a header of 2^64 - 1 bytes. Adding the 8 bytes of the prefix to
    // that would wrap round to 7, so a check of the sum alone would let it pass.
    std::string hugeLength(8, '\xff');
    // Each case pairs file bytes with a text its error must hold. Three F32 values need 12 bytes,
    // not the 8 declared. In the case with the empty tensor, 'a' covers 0 to 16, 'e' sits at 8 and
    // 'b' starts at 12: comparing each tensor just with its neighbour would miss that 'a' runs
    // into 'b'.
    const std::vector<Case> cases = {
        {"too short", std::string("\x01\x00", 2), "shorter than"},
        {"header beyond the file", hugeLength + "{}", "header length"},
        {"header not JSON", rawFile("{not json", ""), "not a JSON object"},
        {"offsets beyond the data", rawFile(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234"), "outside the file"},
        {"length unlike the shape", rawFile(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight), "its shape needs 12"},
        {"unknown dtype", rawFile(R"({"t":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", eight), "unsupported dtype"},
        {"negative dimension", rawFile(R"({"t":{"dtype":"F16","shape":[-4],"data_offsets":[0,8]}})", eight), "invalid shape"},
        {"reversed offsets", rawFile(R"({"t":{"dtype":"F16","shape":[0],"data_offsets":[8,0]}})", eight), "outside the file"},
        {"overlapping tensors",
         rawFile(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", eight),
         "overlap"},
        // An empty tensor sorted between two that overlap.
        {"overlap behind an empty tensor",
         rawFile(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"e":{"dtype":"F32","shape":[0],"data_offsets":[8,8]},)"
                 R"("b":{"dtype":"F32","shape":[1],"data_offsets":[12,16]}})",
                 eight + eight),
         "tensors 'a' and 'b' overlap"},
        {"entry without offsets", rawFile(R"({"t":{"dtype":"F32","shape":[2]}})", eight), "malformed"},
        // Parsed, each level of brackets costs memory: a header of 100 MB of them took gigabytes.
        {"header of brackets", rawFile(std::string(1'000'000, '['), ""), "nested deeper than 256 levels"},
        {"header nested in a tensor", rawFile(R"({"t":)" + std::string(300, '[') + std::string(300, ']') + "}", ""),
         "nested deeper than 256 levels"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir / "bad.safetensors";
        writeText(file, c.bytes);
        try {
            safetensors::read(file);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const BundleError& e) {
            // The path and the fault are checked apart, so the wording between them can change
            // freely.
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_THROW(safetensors::read(dir / "missing.safetensors"), BundleError);
}

// Weights files damaged at random from a fixed seed (the header's length, its text, the data cut
// short): each reads, or fails with the reader's error naming the file; never a crash, a sanitizer
// report or memory the file cannot back.
TEST(Safetensors, RandomlyDamagedFilesReadOrFailCleanly) {
    TempDir dir;
    // The third tensor has no elements, so a range of zero bytes is among the things being
    // damaged.
    Weight a(DType::Float16, {3, 5}), b(DType::Float32, {7}), e(DType::Float32, {0, 4});
    for (int i = 0; i < 15; ++i) a.mutableHalf()[i] = floatToHalf(float(i));
    for (int i = 0; i < 7; ++i) b.mutableF32()[i] = float(i) / 3;
    safetensors::write(dir / "good.safetensors", {{"a", &a}, {"b", &b}, {"e", &e}});
    const std::string good = readFile(dir / "good.safetensors");
    uint64_t headerLen = 0;
    std::memcpy(&headerLen, good.data(), 8);
    const std::string header = good.substr(8, headerLen);
    const std::string data = good.substr(8 + headerLen);
    // Replacements range from plausible to impossible: 30 and 28 are the byte sizes of a (15 * 2)
    // and b (7 * 4), the long ones sit at the limits of signed and unsigned 64-bit integers, one
    // of them just past, and the rest are not integers at all.
    const std::vector<std::string> numbers = {"0", "1", "-1", "7", "28", "30", "60", "1e3", "1.5", "4294967296",
                                              "9223372036854775807", "18446744073709551615", "18446744073709551616",
                                              "1099511627776", "null", "\"F32\"", "\"BF16\"", "\"I8\"", "[]", "{}"};
    // The fixed seed makes a failing round fail again on the next run.
    std::mt19937_64 rng(20261220);
    // Being a peak, this already includes what earlier work in the process used, so the difference
    // taken at the end counts only growth beyond it.
    const long before = sonavel::test::peakResidentKilobytes();
    int read = 0;
    for (int round = 0; round < 1000; ++round) {
        std::string h = header, d = data;
        // One or two kinds of damage per round; the second works on what the first left.
        for (int n = 0, count = 1 + int(rng() % 2); n < count; ++n) {
            switch (rng() % 5) {
                case 0: {  // a number or a value in place of a digit run
                    std::vector<size_t> starts;
                    // Collects just the first digit of each run, so a number such as 30 is
                    // replaced whole. The digits in names such as F32 count as runs too.
                    for (size_t i = 0; i < h.size(); ++i)
                        if (std::isdigit(static_cast<unsigned char>(h[i])) &&
                            (i == 0 || !std::isdigit(static_cast<unsigned char>(h[i - 1]))))
                            starts.push_back(i);
                    // Leaves the switch, not the round. Without it, the remainder by starts.size()
                    // on the next line would divide by zero.
                    if (starts.empty()) break;
                    const size_t at = starts[rng() % starts.size()];
                    size_t len = 0;
                    while (at + len < h.size() && std::isdigit(static_cast<unsigned char>(h[at + len]))) ++len;
                    h.replace(at, len, numbers[rng() % numbers.size()]);
                    break;
                }
                case 1:
                    if (!h.empty()) h[rng() % h.size()] = char(rng() % 256);
                    break;
                case 2:
                    // The new size runs from 0 to the full size, so the data may also stay uncut.
                    d.resize(rng() % (d.size() + 1));
                    break;
                case 3:
                    // When earlier damage has removed the F16, the first three characters are
                    // overwritten instead; position 0 is valid even in a short header. BF16 also
                    // makes the header one byte longer, while F64 keeps its length.
                    h.replace(h.find("F16") != std::string::npos ? h.find("F16") : 0, 3, rng() % 2 ? "BF16" : "F64");
                    break;
                default:
                    h.insert(rng() % (h.size() + 1), std::string(1, "[]{},:\"0"[rng() % 8]));
                    break;
            }
        }
        uint64_t length = h.size();
        // Three rounds in twelve declare another length: 2^63, one byte more than the file holds,
        // or a random one up to the true length. In the others it matches the damaged header, so
        // that the damage reaches the JSON parsing instead of stopping at the length check.
        switch (rng() % 12) {
            case 0: length = uint64_t(1) << 63; break;
            case 1: length = h.size() + d.size() + 1; break;
            case 2: length = rng() % (h.size() + 1); break;
            default: break;
        }
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[i] = char((length >> (8 * i)) & 0xff);
        const fs::path file = dir / "damaged.safetensors";
        writeText(file, bytes + h + d);
        try {
            const auto weights = safetensors::read(file);
            // Converting each tensor touches all of its data, so a range reaching past the buffer
            // would show up under a sanitizer.
            for (const auto& [name, w] : weights) (void)w.toFloat();
            ++read;
        } catch (const BundleError& error) {
            // Only BundleError is caught; another exception leaves the test body and fails it.
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        }
    }
    // Guards the test itself: if nearly all rounds were refused, the tensors of damaged files
    // would hardly be exercised.
    EXPECT_GT(read, 20);
    EXPECT_LT(sonavel::test::peakResidentKilobytes() - before, 200 * 1024);
}

// Fixture that gives each test its own folder of freshly written bundles, together with the
// dimensions they were made from, so a test may change either without touching the others.
class Bundles : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes must be set before the bundles are written from them. Tests below repeat them
        // as literals: 300 for the vocabulary, one layer on each side, and layer 0, head 1 as the
        // single alignment head. A change here has to be carried there.
        dims_ = tinyWhisperDims();
        dims_.n_vocab = 300;
        dims_.n_audio_layer = dims_.n_text_layer = 1;
        dims_.alignment_heads = {{0, 1}};
        writeRandomWhisperBundles(dir_.path(), dims_, 3);
    }
    fs::path decoder() const { return dir_ / WhisperBundleNames::kDecoder; }

    TempDir dir_;
    WhisperDims dims_;
};

TEST_F(Bundles, DescribeTheFeaturesTheSpeechPackageUses) {
    auto mel = bundle::load(dir_ / WhisperBundleNames::kMel);
    auto enc = bundle::load(dir_ / WhisperBundleNames::kEncoder);
    auto dec = bundle::load(decoder());
    ASSERT_EQ(mel->inputs().size(), 1u);
    EXPECT_EQ(mel->inputs()[0].name, "audio");
    // 480000 samples at 160 to a frame give the 3000 frames of the output below.
    EXPECT_EQ(mel->inputs()[0].shape, (std::vector<int64_t>{480000}));
    EXPECT_EQ(mel->outputs()[0].name, "melspectrogram_features");
    EXPECT_EQ(mel->outputs()[0].shape, (std::vector<int64_t>{1, 80, 1, 3000}));
    EXPECT_EQ(enc->outputs()[0].name, "encoder_output_embeds");
    EXPECT_EQ(enc->outputs()[0].shape, (std::vector<int64_t>{1, 64, 1, 1500}));
    std::vector<std::string> names;
    for (const auto& s : dec->inputs()) names.push_back(s.name);
    // The order counts as well as the names: the edits in FaultyBundlesAreClearErrors reach these
    // inputs by index, for instance 2 and 3 for the caches and 5 for the encoder output.
    EXPECT_EQ(names, (std::vector<std::string>{"input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                                                "encoder_output_embeds", "decoder_key_padding_mask"}));
    EXPECT_EQ(dec->inputs()[2].shape, (std::vector<int64_t>{1, 64, 1, 448}));
    EXPECT_EQ(dec->inputs()[2].dtype, DType::Float16);
    names.clear();
    for (const auto& s : dec->outputs()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"logits", "key_cache_updates", "value_cache_updates", "alignment_heads_weights"}));
    EXPECT_EQ(dec->outputs()[0].shape, (std::vector<int64_t>{1, 1, 300}));
    EXPECT_EQ(dec->outputs()[3].shape, (std::vector<int64_t>{1, 1500}));
}

TEST_F(Bundles, WithoutAlignmentHeadsTheDecoderHasNoAlignmentOutput) {
    TempDir other;
    // Changes this test's own copy; the bundles SetUp wrote in dir_ keep their head. The decoder
    // then declares three outputs instead of four.
    dims_.alignment_heads.clear();
    writeRandomWhisperBundles(other.path(), dims_, 3);
    auto dec = bundle::load(other / WhisperBundleNames::kDecoder);
    EXPECT_EQ(dec->outputs().size(), 3u);
}

TEST_F(Bundles, FaultyBundlesAreClearErrors) {
    using Edit = std::function<void(const fs::path& folder)>;
    // Wraps a change to the parsed description as an edit of the folder: read, parse, change,
    // write back. The inner lambda copies f because it is called long after editJson has returned.
    auto editJson = [](std::function<void(nlohmann::json&)> f) {
        return [f](const fs::path& folder) {
            auto j = nlohmann::json::parse(readFile(folder / "model.json"));
            f(j);
            writeText(folder / "model.json", j.dump());
        };
    };
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
        // Cases that leave this out damage the decoder; the audio window case names the mel bundle
        // instead.
        const char* bundle = WhisperBundleNames::kDecoder;
    };
    const std::vector<Case> cases = {
        {"no model.json", [](const fs::path& f) { fs::remove(f / "model.json"); }, "no readable model.json"},
        {"model.json not JSON", [](const fs::path& f) { writeText(f / "model.json", "[1,"); }, "not a JSON object"},
        // Parsed, a description of nested lists takes twenty times its size.
        {"model.json of two megabytes",
         [](const fs::path& f) { writeText(f / "model.json", readFile(f / "model.json") + std::string(2 << 20, ' ')); },
         "bytes, more than the 1048576 a model description may take"},
        // A pipe would hold the load until something wrote to it.
        {"a pipe in place of model.json",
         [](const fs::path& f) {
             fs::remove(f / "model.json");
             // A failed ASSERT here marks the test as failed but returns only from this lambda, so
             // the load below would still run.
             ASSERT_EQ(::mkfifo((f / "model.json").c_str(), 0600), 0);
         },
         "no readable model.json"},
        {"a folder in place of model.json",
         [](const fs::path& f) {
             fs::remove(f / "model.json");
             fs::create_directory(f / "model.json");
         },
         "no readable model.json"},
        {"a pipe in place of the weights",
         [](const fs::path& f) {
             fs::remove(f / "weights.safetensors");
             ASSERT_EQ(::mkfifo((f / "weights.safetensors").c_str(), 0600), 0);
         },
         "weights.safetensors: cannot be read"},
        {"unknown architecture", editJson([](auto& j) { j["architecture"] = "whisper-something"; }), "unknown architecture"},
        {"other format version", editJson([](auto& j) { j["format_version"] = 2; }), "format_version"},
        {"declared shape unlike the weights", editJson([](auto& j) { j["inputs"][2]["shape"][3] = 224; }), "does not match"},
        {"cache length changed everywhere but weights fine",
         editJson([](auto& j) { j["hyperparameters"]["n_text_state"] = 32; }), "has shape"},
        {"alignment head outside the model", editJson([](auto& j) { j["hyperparameters"]["alignment_heads"] = {{5, 0}}; }),
         "does not exist"},
        // Every step keeps a row of 1500 positions for each listed head: 10^5 copies took 600 MB a step.
        {"an alignment head listed over and over", editJson([](auto& j) {
             // Replaces the list instead of extending it, so the second entry is already a repeat
             // and the error can come long before the end.
             j["hyperparameters"]["alignment_heads"] = nlohmann::json::array();
             for (int i = 0; i < 100000; ++i) j["hyperparameters"]["alignment_heads"].push_back({0, 0});
         }),
         "alignment head (0, 0) is listed twice"},
        {"missing hyper-parameter", editJson([](auto& j) { j["hyperparameters"].erase("n_vocab"); }), "'n_vocab' is missing"},
        {"hyper-parameters nested a hundred thousand deep",
         [](const fs::path& f) {
             // The nesting is spliced in as text. It goes right after the opening brace of the
             // hyper-parameters, and its trailing comma joins it to the entries that follow.
             std::string text = readFile(f / "model.json");
             const std::string deep = std::string(100000, '[') + std::string(100000, ']');
             text.insert(text.find('{', text.find("\"hyperparameters\"")) + 1, "\"deep\":" + deep + ",");
             writeText(f / "model.json", text);
         },
         "nested deeper than"},
        // Sizes no weight bounds, declared alike everywhere: callers would allocate by them.
        {"cache longer than the text context", editJson([](auto& j) {
             // The length is changed in the hyper-parameter, in the fourth dimension of both
             // caches and in the second of both masks. Were one left behind, the load could fail
             // as a mismatch between shapes, and the limit on the length itself would go untested.
             const int64_t huge = int64_t{1} << 31;
             j["hyperparameters"]["kv_cache_length"] = huge;
             for (int input : {2, 3}) j["inputs"][input]["shape"][3] = huge;
             for (int input : {4, 6}) j["inputs"][input]["shape"][1] = huge;
         }),
         "kv_cache_length"},
        {"encoder output of 2^31 positions", editJson([](auto& j) {
             // 64 * 2^31 is 2^37 values, against a limit of 2^27 = 134217728. The alignment output
             // is found by name and changed along with the input, so the declared shapes still
             // agree.
             const int64_t huge = int64_t{1} << 31;
             j["hyperparameters"]["n_audio_ctx"] = huge;
             j["inputs"][5]["shape"][3] = huge;
             for (auto& output : j["outputs"])
                 if (output["name"] == "alignment_heads_weights") output["shape"][1] = huge;
         }),
         "input 'encoder_output_embeds' [1, 64, 1, 2147483648] holds more than 134217728 values"},
        {"audio window of an hour", editJson([](auto& j) {
             // 16000 * 3600 is 57600000 samples, or 360000 frames at 160 samples each, where the
             // bundle as written has 480000 and 3000.
             const int64_t samples = 16000 * 3600;
             j["hyperparameters"]["n_samples"] = samples;
             j["inputs"][0]["shape"][0] = samples;
             j["outputs"][0]["shape"][3] = samples / 160;
         }),
         "n_samples", WhisperBundleNames::kMel},
        {"no weights", [](const fs::path& f) { fs::remove(f / "weights.safetensors"); }, "weights.safetensors"},
        {"truncated weights", [](const fs::path& f) { fs::resize_file(f / "weights.safetensors", fs::file_size(f / "weights.safetensors") - 10); },
         "outside the file"},
    };
    for (const auto& c : cases) {
        // Each case damages a fresh copy, so no fault carries over and dir_ stays intact. Without
        // the recursive option, fs::copy takes the files directly in the folder, which is where
        // the description and weights lie.
        TempDir work;
        const fs::path copy = work / c.bundle;
        fs::copy(dir_ / c.bundle, copy);
        c.edit(copy);
        try {
            bundle::load(copy);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const BundleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            // The error must name the damaged copy, since a caller may load several bundles and
            // has to know which one failed.
            EXPECT_NE(std::string(e.what()).find(copy.string()), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_THROW(bundle::load(dir_ / "Nothing.mlmodelc"), BundleError);
}

// A checkpoint as the hub publishes it, made of the bundles in `bundles`: "model." names, float32
// weights, a tied output projection, the alignment heads in generation_config.json.
nlohmann::json writeHubCheckpoint(const fs::path& bundles, const fs::path& ckpt) {
    fs::create_directories(ckpt);
    std::map<std::string, Weight> all;
    // The mel bundle is left out, so the checkpoint holds nothing of its weights. The converter
    // has to make them from the config, and the round-trip test compares them as well.
    for (const char* b : {WhisperBundleNames::kEncoder, WhisperBundleNames::kDecoder})
        for (auto& [name, w] : safetensors::read(bundles / b / "weights.safetensors")) {
            // Widening a 16-bit float to 32 bits is exact, so the converter can get back the very
            // same values when it narrows them again.
            Weight f(DType::Float32, w.shape());
            const auto v = w.toFloat();
            std::copy(v.begin(), v.end(), f.mutableF32());
            all["model." + name] = std::move(f);
        }
    // The tied projection is stored as a second copy of the embedding. Adding an entry to a
    // std::map leaves references to the others valid, so reading from the same map is fine.
    all["proj_out.weight"] = all.at("model.decoder.embed_tokens.weight");
    // The list points into the map, so the map must stay unchanged until the file is written.
    std::vector<std::pair<std::string, const Weight*>> list;
    for (const auto& [n, w] : all) list.emplace_back(n, &w);
    safetensors::write(ckpt / "model.safetensors", list);
    // Restates the fixture's dimensions under the checkpoint's own keys. The two must agree, since
    // the converter checks these against the shapes of the weights.
    nlohmann::json config = {{"num_mel_bins", 80},        {"max_source_positions", 1500}, {"d_model", 64},
                             {"encoder_attention_heads", 4}, {"encoder_layers", 1},        {"encoder_ffn_dim", 256},
                             {"decoder_attention_heads", 4}, {"decoder_layers", 1},        {"decoder_ffn_dim", 256},
                             {"vocab_size", 300},          {"max_target_positions", 448}};
    writeText(ckpt / "config.json", config.dump());
    writeText(ckpt / "generation_config.json", R"({"alignment_heads": [[0, 1]]})");
    // Returned so that a test can damage copies of it and write them over the good one.
    return config;
}

TEST_F(Bundles, ConverterTurnsAHubCheckpointIntoTheSameBundles) {
    TempDir hub;
    const fs::path ckpt = hub / "whisper-tiny-test";
    // Bundles to checkpoint and back: the originals in dir_ serve as the expected result of the
    // conversion.
    writeHubCheckpoint(dir_.path(), ckpt);

    TempDir out;
    const auto dims = convertWhisperCheckpoint(ckpt, out / "openai_whisper-tiny-test");
    EXPECT_EQ(dims.alignment_heads, dims_.alignment_heads);
    for (const char* b : {WhisperBundleNames::kMel, WhisperBundleNames::kEncoder, WhisperBundleNames::kDecoder}) {
        const fs::path converted = out / "openai_whisper-tiny-test" / b;
        ASSERT_NO_THROW(bundle::load(converted)) << b;
        auto original = safetensors::read(dir_ / b / "weights.safetensors");
        auto got = safetensors::read(converted / "weights.safetensors");
        ASSERT_EQ(got.size(), original.size()) << b;
        // Equal sizes, checked above, and each original name found together mean that the two sets
        // of names are the same. The type is compared too, because toFloat would hide a tensor
        // left in float32.
        for (const auto& [name, w] : original) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_EQ(got.at(name).dtype(), w.dtype()) << name;
            EXPECT_EQ(got.at(name).toFloat(), w.toFloat()) << name;
        }
        // Compared as parsed values, so the order of keys and the spacing in the text do not
        // matter.
        EXPECT_EQ(nlohmann::json::parse(readFile(converted / "model.json")),
                  nlohmann::json::parse(readFile(dir_ / b / "model.json")))
            << b;
    }

    // A config of brackets is told as such, before parsing it takes the memory its depth costs.
    writeText(ckpt / "config.json", std::string(1'000'000, '['));
    try {
        convertWhisperCheckpoint(ckpt, out / "deep");
        ADD_FAILURE() << "no error";
    } catch (const BundleError& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
    }
    // A checkpoint without its config is an error, not a crash.
    fs::remove(ckpt / "config.json");
    EXPECT_THROW(convertWhisperCheckpoint(ckpt, out / "again"), BundleError);
}

// Converting `ckpt` fails with an error that holds `message`.
void expectConversionRefused(const fs::path& ckpt, const std::string& what, const std::string& message) {
    // A new output folder for each call, so nothing from an earlier conversion can influence the
    // outcome.
    TempDir out;
    try {
        convertWhisperCheckpoint(ckpt, out / "converted");
        ADD_FAILURE() << what << ": converted";
    } catch (const BundleError& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << what << ": " << e.what();
    }
}

// A config from the hub or a user's folder is checked against the weights before anything is
// made by its sizes: a filter bank of two million mel bins is 1.6 GB, and a context of 2^62
// positions overflows the window's sample count.
TEST_F(Bundles, ConverterRefusesAConfigItsWeightsDoNotBear) {
    TempDir hub;
    const fs::path ckpt = hub / "whisper-tiny-test";
    const nlohmann::json good = writeHubCheckpoint(dir_.path(), ckpt);
    struct Case {
        const char* what;
        std::function<void(nlohmann::json& config, nlohmann::json& generation)> edit;
        const char* message;
    };
    // The expected text shows which check should speak. 100000 decoder layers fail at
    // decoder.layers.1, the first one absent, as the checkpoint has just layer 0. Five heads fail
    // because 64 / 5 leaves a remainder. A vocabulary of 51866 does not match an embedding of 300
    // rows.
    const std::vector<Case> cases = {
        {"two million mel bins", [](auto& c, auto&) { c["num_mel_bins"] = 2'000'000; }, "encoder.conv1"},
        {"mel bins past a bundle's counts", [](auto& c, auto&) { c["num_mel_bins"] = int64_t{1} << 40; }, "num_mel_bins"},
        {"a context of 2^62", [](auto& c, auto&) { c["max_source_positions"] = int64_t{1} << 62; }, "max_source_positions"},
        {"a width of a billion", [](auto& c, auto&) { c["d_model"] = 1'000'000'000; }, "encoder"},
        {"no vocabulary", [](auto& c, auto&) { c["vocab_size"] = 0; }, "vocab_size"},
        {"a vocabulary the embedding lacks", [](auto& c, auto&) { c["vocab_size"] = 51866; }, "embed_tokens"},
        {"negative layers", [](auto& c, auto&) { c["encoder_layers"] = -1; }, "encoder_layers"},
        {"100000 layers", [](auto& c, auto&) { c["decoder_layers"] = 100000; }, "decoder.layers.1"},
        {"heads that do not divide the width", [](auto& c, auto&) { c["encoder_attention_heads"] = 5; }, "inconsistent encoder"},
        {"a text context the positions lack", [](auto& c, auto&) { c["max_target_positions"] = 1 << 30; }, "embed_positions"},
        {"a size that is not a number", [](auto& c, auto&) { c["d_model"] = "64"; }, "d_model"},
        {"an alignment head past the layers", [](auto&, auto& g) { g["alignment_heads"] = {{7, 0}}; }, "alignment head (7, 0)"},
    };
    const long before = sonavel::test::peakResidentKilobytes();
    for (const auto& c : cases) {
        // Both files start from good contents and are both rewritten for each case, so one edit
        // never lingers into the next.
        nlohmann::json config = good, generation = {{"alignment_heads", {{0, 1}}}};
        c.edit(config, generation);
        writeText(ckpt / "config.json", config.dump());
        writeText(ckpt / "generation_config.json", generation.dump());
        expectConversionRefused(ckpt, c.what, c.message);
    }
    // The limit of 400 MB lies far below the 1.6 GB filter bank, so building it before the check
    // would fail here.
    EXPECT_LT(sonavel::test::peakResidentKilobytes() - before, 400 * 1024) << "kB more at the peak";
}

// Whether the converted folder holds the bundles in `bundles`, weight for weight.
void expectSameWeights(const fs::path& converted, const fs::path& bundles, const std::string& what) {
    // Compares values after widening to float, not the stored types;
    // ConverterTurnsAHubCheckpointIntoTheSameBundles does that. A failed ASSERT ends this helper
    // but not the test that called it.
    for (const char* b : {WhisperBundleNames::kEncoder, WhisperBundleNames::kDecoder}) {
        auto original = safetensors::read(bundles / b / "weights.safetensors");
        auto got = safetensors::read(converted / b / "weights.safetensors");
        ASSERT_EQ(got.size(), original.size()) << what << ": " << b;
        for (const auto& [name, w] : original) {
            ASSERT_TRUE(got.count(name)) << what << ": " << name;
            EXPECT_EQ(got.at(name).toFloat(), w.toFloat()) << what << ": " << name;
        }
    }
}

// The weights of `whole` split in two shards of the checkpoint with their index: the encoder in the
// first, the rest in the second. `extra` adds tensors to a shard beyond those the index places there.
void shardCheckpoint(const fs::path& ckpt, const fs::path& whole,
                     const std::map<std::string, std::map<std::string, Weight>>& extra = {}) {
    const char* const names[] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
    std::map<std::string, Weight> shards[2];
    nlohmann::json map = nlohmann::json::object();
    for (auto& [name, w] : safetensors::read(whole)) {
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with the prefix.
        const int i = name.rfind("model.encoder.", 0) == 0 ? 0 : 1;
        // The index is settled here, before extra tensors are added, and so never mentions them.
        map[name] = names[i];
        shards[i][name] = w;
    }
    for (int i = 0; i < 2; ++i) {
        // An extra tensor with a name the shard already holds replaces it; another is added beside
        // the rest.
        if (auto it = extra.find(names[i]); it != extra.end())
            for (const auto& [name, w] : it->second) shards[i][name] = w;
        std::vector<std::pair<std::string, const Weight*>> list;
        for (const auto& [n, w] : shards[i]) list.emplace_back(n, &w);
        safetensors::write(ckpt / names[i], list);
    }
    // The total size is written as 0, and conversions from this index are still expected to
    // succeed.
    writeText(ckpt / "model.safetensors.index.json", nlohmann::json({{"metadata", {{"total_size", 0}}}, {"weight_map", map}}).dump());
}

// A weight of the given shape filled with one value: unlike any random weight.
Weight filled(const Weight& like, float value) {
    Weight w(DType::Float32, like.shape());
    std::fill(w.mutableF32(), w.mutableF32() + w.count(), value);
    return w;
}

// Each tensor comes from the shard the index names for it: a stale copy of it in another shard (a
// re-split revision over an earlier one) is not read, and a shard lacking its tensors is an error.
TEST_F(Bundles, ConverterReadsEachTensorFromTheShardItsIndexNames) {
    TempDir hub;
    const fs::path ckpt = hub / "whisper-tiny-test";
    writeHubCheckpoint(dir_.path(), ckpt);
    const fs::path whole = hub / "whole.safetensors";
    // Moved away under another name so that the folder holds only shards, while the whole file
    // stays at hand for splitting again.
    fs::rename(ckpt / "model.safetensors", whole);
    const std::string moved = "model.encoder.conv1.weight";
    // The index places this tensor in the first shard; the copy in the second is all sevens. Were
    // it read instead, comparing the weights would show it.
    shardCheckpoint(ckpt, whole, {{"model-00002-of-00002.safetensors", {{moved, filled(safetensors::read(whole).at(moved), 7.0f)}}}});
    {
        TempDir out;
        convertWhisperCheckpoint(ckpt, out / "sharded");
        expectSameWeights(out / "sharded", dir_.path(), "sharded");
    }

    struct Case {
        const char* what;
        std::function<void()> edit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a shard without a tensor its index places there",
         [&] {
             // Drops the tensor from the shard but leaves the index as it is, so the index
             // promises something the shard lacks.
             auto second = safetensors::read(ckpt / "model-00002-of-00002.safetensors");
             second.erase("model.decoder.layer_norm.bias");
             std::vector<std::pair<std::string, const Weight*>> list;
             for (const auto& [n, w] : second) list.emplace_back(n, &w);
             safetensors::write(ckpt / "model-00002-of-00002.safetensors", list);
         },
         "no tensor 'model.decoder.layer_norm.bias'"},
        {"a shard missing", [&] { fs::remove(ckpt / "model-00001-of-00002.safetensors"); }, "'model-00001-of-00002.safetensors' is not in the checkpoint"},
        {"a shard outside the folder",
         [&] { writeText(ckpt / "model.safetensors.index.json", R"({"weight_map": {"model.encoder.conv1.bias": "../w.safetensors"}})"); },
         "outside the folder"},
        {"an index naming no shard", [&] { writeText(ckpt / "model.safetensors.index.json", R"({"weight_map": {}})"); }, "No model.safetensors"},
    };
    for (const auto& c : cases) {
        // Writes both shards and the index anew, now without the stale copy, which undoes the
        // previous case, even a deleted shard.
        shardCheckpoint(ckpt, whole);
        c.edit();
        expectConversionRefused(ckpt, c.what, c.message);
    }
}

// Given a hub revision's listing, the converter reads only the files it names: a hub cache folder also
// holds what earlier revisions left, the single weights file beside the shards that replaced it, or
// the other way round.
TEST_F(Bundles, ConverterReadsOnlyTheFilesOfTheRevision) {
    TempDir hub;
    const fs::path ckpt = hub / "whisper-tiny-test";
    writeHubCheckpoint(dir_.path(), ckpt);
    // The shards hold this revision's weights; model.safetensors is an earlier revision's.
    shardCheckpoint(ckpt, ckpt / "model.safetensors");
    {
        // The stale file keeps the names and shapes and differs only in its values, all 0.5.
        // Reading it by mistake would raise no error, so only the comparison of weights can tell.
        auto stale = safetensors::read(ckpt / "model.safetensors");
        for (auto& [name, w] : stale) w = filled(w, 0.5f);
        std::vector<std::pair<std::string, const Weight*>> list;
        for (const auto& [n, w] : stale) list.emplace_back(n, &w);
        safetensors::write(ckpt / "model.safetensors", list);
    }
    // Leaves out model.safetensors although it lies in the folder: the listing decides, not what
    // is on disk.
    const std::set<std::string> sharded = {"config.json", "generation_config.json", "model.safetensors.index.json",
                                           "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
    TempDir out;
    const auto dims = convertWhisperCheckpoint(ckpt, out / "sharded", sharded);
    EXPECT_EQ(dims.alignment_heads, dims_.alignment_heads);
    expectSameWeights(out / "sharded", dir_.path(), "a sharded revision over a single file");

    // Back to one file: the shards and their index are now the stale ones.
    shardCheckpoint(ckpt, ckpt / "model.safetensors");
    // Must follow the split above. That split reads the file of 0.5 values, which makes the shards
    // stale, and this call then puts the right weights back into the single file. The other way
    // round, both would hold the same weights and the test would prove nothing.
    writeHubCheckpoint(dir_.path(), ckpt);
    convertWhisperCheckpoint(ckpt, out / "single", std::set<std::string>{"config.json", "generation_config.json", "model.safetensors"});
    expectSameWeights(out / "single", dir_.path(), "a single file over shards");

    // A file the revision no longer has is absent, even where an earlier one lies.
    struct Case {
        const char* what;
        std::set<std::string> listed;
        const char* message;
    };
    // Each listing omits something that is present on disk, so the error can come only from
    // respecting the listing.
    const std::vector<Case> cases = {
        {"no config", {"generation_config.json", "model.safetensors"}, "Cannot read"},
        {"no weights", {"config.json", "generation_config.json"}, "No model.safetensors"},
        {"an index without its shard", {"config.json", "model.safetensors.index.json"}, "not in the checkpoint"},
    };
    // Splits the right weights again, so the shards and index in the folder are complete and
    // current for the cases below.
    shardCheckpoint(ckpt, ckpt / "model.safetensors");
    for (const auto& c : cases) {
        TempDir again;
        try {
            convertWhisperCheckpoint(ckpt, again / "converted", c.listed);
            ADD_FAILURE() << c.what << ": converted";
        } catch (const BundleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Without the stale generation_config.json, the revision has no alignment heads.
    EXPECT_TRUE(convertWhisperCheckpoint(ckpt, out / "plain", std::set<std::string>{"config.json", "model.safetensors"})
                    .alignment_heads.empty());
}

}  // namespace
}  // namespace platform::runtime
