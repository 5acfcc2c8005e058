/*
 * Tests the Whisper mel, encoder and decoder bundles against a PyTorch script, against the float32
 * plain path and against their own results when run alone. Test-owned arrays lend views to
 * predict, and an allocator hands the models memory for their outputs. One helper chains the mel
 * into the encoder, and a stepping class plays the decoding loop by writing each step's key and
 * value columns back into its caches. The kernel path is shared state that affects how weights are
 * packed, so it must be set before a bundle is loaded. Files in raw float32 carry data to and from
 * the script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <barrier>
#include <optional>
#include <random>
#include <thread>

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLMultiArray.h"

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Models/WhisperAudioEncoder.h"
#include "Platform/ML/Runtime/Models/WhisperTextDecoder.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Half.h"
#include "tests/Platform/ML/KernelPaths.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/BundleWriter.h"
#include "tools/bundles/RandomBundles.h"
#include "tools/bundles/WhisperCheckpoint.h"

namespace platform::runtime {
namespace {

namespace fs = std::filesystem;
using sonavel::test::TempDir;

// An array the test owns, dense or with padded rows.
struct Owned {
    // Strides count elements, not bytes, and bytes holds the storage that the views point into.
    DType dtype;
    std::vector<int64_t> shape, strides;
    std::vector<unsigned char> bytes;

    // Strides are built from the last dimension outwards, and only that dimension is widened by
    // the padding. Shape {1, 4, 1, 32} with padding 5 gives strides {148, 37, 37, 1} and 148
    // elements, where a dense array has 128.
    Owned(DType t, std::vector<int64_t> s, int64_t rowPadding = 0) : dtype(t), shape(std::move(s)) {
        strides.assign(shape.size(), 1);
        int64_t stride = 1;
        for (size_t i = shape.size(); i-- > 0;) {
            strides[i] = stride;
            stride *= shape[i] + (i == shape.size() - 1 ? rowPadding : 0);
        }
        // The storage starts as zeros, padding included, so new caches and masks need no clearing.
        bytes.assign(static_cast<size_t>(stride) * dtypeSize(t), 0);
    }
    // The view borrows the storage, so it is valid only while this object lives and its bytes are
    // not reallocated.
    ArrayRef ref() { return {dtype, shape, strides, bytes.data()}; }
};

// Collects a model's outputs by name. Each array sits behind its own pointer, so it stays at its
// address when the map grows or the whole object is moved.
struct Outputs {
    std::map<std::string, std::unique_ptr<Owned>> arrays;
    // The returned function holds this object's address, so it must be used before the object is
    // moved or destroyed. Asking for a name again replaces the earlier array and ends the views
    // into it.
    OutputAllocator allocator() {
        return [this](const std::string& name, DType t, const std::vector<int64_t>& shape) {
            arrays[name] = std::make_unique<Owned>(t, shape);
            return arrays[name]->ref();
        };
    }
    // Arrays from the allocator have no row padding, so element i also lies at offset i. A name
    // the model did not ask for makes at() throw.
    std::vector<float> floats(const std::string& name) {
        Owned& o = *arrays.at(name);
        ArrayRef r = o.ref();
        std::vector<float> out(r.count());
        for (size_t i = 0; i < out.size(); ++i) out[i] = r.get(static_cast<int64_t>(i));
        return out;
    }
};

// The length comes from the file size at four bytes a value; a missing file makes file_size throw.
std::vector<float> readF32(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<float> v(fs::file_size(p) / 4);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// Writes the bare values with no header. The stream closes on return, so the file is complete
// before a script is started on it.
void writeF32(const fs::path& p, const std::vector<float>& v) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

std::string reference() { return sonavel::test::python3() + " " + SONAVEL_SOURCE_DIR "/tests/Platform/ML/whisper_reference.py"; }

// ASSERT leaves only this helper, not the test that called it; the script's output goes into the
// failure message.
void runReference(const std::string& args) {
    std::string output;
    const int rc = sonavel::test::runCommand(reference() + " " + args, &output);
    ASSERT_EQ(rc, 0) << output;
}

// Largest |a-b| / (atol + rtol*|b|): at most 1 passes.
double worstError(const std::vector<float>& a, const std::vector<float>& b, double atol, double rtol, size_t* where = nullptr) {
    // A difference in length is reported, and the common part is still compared.
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // With both tolerances at 1e-3, 2.001 against 2 gives 0.001 / 0.003, about 0.33, which
        // passes. A zero in b leaves only atol as the allowance.
        const double e = std::abs(double(a[i]) - b[i]) / (atol + rtol * std::abs(double(b[i])));
        if (!(e <= worst)) {
            worst = e;
            // Nothing is written when no element differs, so the caller's value stays.
            if (where) *where = i;
        }
    }
    return worst;
}

// Greedy decoding picks the same token as the reference: the reference's best, or a token within
// `tie` of it (logits are handed over in float16, so near-ties may swap).
void expectSameGreedyToken(const std::vector<float>& ours, const std::vector<float>& ref, float tie, size_t step) {
    // max_element returns the first of equal values, so an exact tie goes to the lower token id on
    // both sides.
    const size_t best = static_cast<size_t>(std::max_element(ref.begin(), ref.end()) - ref.begin());
    const size_t picked = static_cast<size_t>(std::max_element(ours.begin(), ours.end()) - ours.begin());
    // The gap is measured in the reference's logits, not ours. With a tie of 0.01 and a best logit
    // of 5.0, a token the reference puts at 4.995 passes and one at 4.98 fails.
    EXPECT_TRUE(picked == best || ref[picked] >= ref[best] - tie)
        << "step " << step << ": picked " << picked << " (" << ref[picked] << "), reference " << best << " (" << ref[best] << ")";
}

// Sets the products' precision for a test and restores it after.
class PrecisionGuard {
public:
    // The initialiser list reads the active path before the body changes the precision, so the
    // destructor brings back what was in force earlier.
    explicit PrecisionGuard(gemm::Precision p) : saved_(kernels::active()) { gemm::setPrecision(p); }
    ~PrecisionGuard() { kernels::setActive(saved_); }

private:
    // The kernel path is what is saved and put back, not a precision value.
    kernels::Path saved_;
};

// One window of jfk.flac's speech at 16 kHz mono, zero-padded to 30 s.
std::vector<float> jfkWindow(const TempDir& dir, int64_t samples) {
    // The decoded audio goes to a headerless float32 file, the form readF32 takes.
    const fs::path raw = dir / "jfk.f32";
    const std::string cmd = "sox '" + (sonavel::test::sharedDataDir() / "audio/jfk.flac").string() +
                            "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "'";
    EXPECT_EQ(sonavel::test::runCommand(cmd), 0);
    std::vector<float> audio = readF32(raw);
    // Resizing also cuts audio that is longer than the window.
    audio.resize(static_cast<size_t>(samples), 0.0f);
    return audio;
}

// One window through the mel and encoder bundles, as the pipeline runs them: the encoder takes
// the mel's own output array.
struct EncodedWindow {
    // The mel output is kept beside the encoder's because the encoder reads it in place and tests
    // look at the features afterwards.
    Outputs mel, encoder;
    std::vector<float> features() { return mel.floats("melspectrogram_features"); }
    std::vector<float> encoding() { return encoder.floats("encoder_output_embeds"); }
    // The reference points into this window, which must outlive its use in decoder steps.
    Owned& encoded() { return *encoder.arrays.at("encoder_output_embeds"); }
};

// Runs the mel to its end before the encoder starts, as the encoder's input is a view of the array
// the mel has just filled. Both allocators have done their work before the window is returned.
EncodedWindow encodeWindow(const Architecture& mel, const Architecture& encoder, const std::vector<float>& audio) {
    EncodedWindow window;
    Owned in(DType::Float32, {static_cast<int64_t>(audio.size())});
    std::memcpy(in.bytes.data(), audio.data(), audio.size() * 4);
    mel.predict({{"audio", in.ref()}}, window.mel.allocator());
    encoder.predict({{"melspectrogram_features", window.mel.arrays.at("melspectrogram_features")->ref()}},
                    window.encoder.allocator());
    return window;
}

// Writes one set of small random bundles for the whole suite. Tests share the files but each loads
// its own models, so what a decoder holds from earlier steps does not pass from one test to
// another. The bundle files must stay unchanged by tests.
class WhisperBundles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        dims_ = tinyWhisperDims();
        dims_.n_vocab = 1000;  // small vocabulary keeps the reference quick
        // Positions in these tests must stay below 32, the number of cache columns.
        dims_.kv_cache_length = 32;
        writeRandomWhisperBundles(dir_->path(), dims_, 7);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path bundle(const char* name) { return dir_->path() / name; }

    static TempDir* dir_;
    static WhisperDims dims_;
};
TempDir* WhisperBundles::dir_ = nullptr;
WhisperDims WhisperBundles::dims_;

TEST(WhisperMelFilters, MatchThePublishedBanks) {
    for (int64_t mels : {80, 128}) {
        const auto published = readF32(sonavel::test::sharedDataDir() / ("mel/whisper-mel_" + std::to_string(mels) + ".f32"));
        const Weight ours = whisperMelFilters(mels);
        ASSERT_EQ(published.size(), ours.count());
        // The absolute part covers entries that are zero or tiny: a published 0.02 may be off by
        // 1e-7 + 2e-7 = 3e-7.
        EXPECT_LT(worstError(ours.toFloat(), published, 1e-7, 1e-5), 1.0) << mels;
    }
}

// The float32 path against PyTorch: the mel within 4e-3, the encoder within 2e-3 + 2e-3·|b|
// (observed up to 1e-3 on values of a few units).
TEST_F(WhisperBundles, MelAndEncoderMatchPyTorchOnSpeech) {
    // Set before the bundles are loaded, because weights are packed for the path active at
    // loading.
    const PrecisionGuard fp32(gemm::Precision::Float32);
    TempDir work;
    const auto audio = jfkWindow(work, dims_.n_samples);
    writeF32(work / "audio.f32", audio);

    // The loaded models live until the end of this statement, which is enough: the window owns the
    // output arrays.
    EncodedWindow window = encodeWindow(*bundle::load(bundle(WhisperBundleNames::kMel)),
                                        *bundle::load(bundle(WhisperBundleNames::kEncoder)), audio);
    const auto features = window.features();
    ASSERT_EQ(features.size(), static_cast<size_t>(dims_.n_mels * 3000));

    runReference("mel " + bundle(WhisperBundleNames::kMel).string() + " " + (work / "audio.f32").string() + " " + (work / "mel.f32").string());
    size_t at = 0;
    EXPECT_LT(worstError(features, readF32(work / "mel.f32"), 4e-3, 4e-3, &at), 1.0) << "at " << at;

    // The encoder runs on our features (float16, as the pipeline hands them over).
    writeF32(work / "features.f32", features);
    // The reference gets the same features as our encoder, so the mel's own deviation does not
    // count against the encoder's bound.
    runReference("encoder " + bundle(WhisperBundleNames::kEncoder).string() + " " + (work / "features.f32").string() + " " +
                 (work / "enc.f32").string());
    EXPECT_LT(worstError(window.encoding(), readF32(work / "enc.f32"), 2e-3, 2e-3, &at), 1.0) << "at " << at;
}

// Audio far louder than full scale, finite as the input check requires, overflows a float's power:
// the features must stay finite (saturated), or the encoder gives a window of NaN.
TEST_F(WhisperBundles, AudioLouderThanAFloatsPowerGivesFiniteFeaturesAndEncoding) {
    const PrecisionGuard fp32(gemm::Precision::Float32);
    TempDir work;
    auto audio = jfkWindow(work, dims_.n_samples);
    const float huge = std::numeric_limits<float>::max();
    // A sample of 0.5 becomes 5e19, which is finite, but its square of 2.5e39 is beyond the
    // largest float of about 3.4e38.
    for (size_t i = 0; i < audio.size() / 2; ++i) audio[i] *= 1e20f;             // power past a float
    // The step of 7 is odd, so the parity of i and with it the sign alternate from one spike to
    // the next. Values are assigned rather than scaled, so the zero padding gets spikes too.
    for (size_t i = audio.size() / 2; i < audio.size(); i += 7) audio[i] = (i % 2) ? huge : -huge;  // sums to inf - inf

    EncodedWindow window = encodeWindow(*bundle::load(bundle(WhisperBundleNames::kMel)),
                                        *bundle::load(bundle(WhisperBundleNames::kEncoder)), audio);
    const auto features = window.features();
    const auto notFinite = std::count_if(features.begin(), features.end(), [](float v) { return !std::isfinite(v); });
    EXPECT_EQ(notFinite, 0) << "of " << features.size() << " features";

    // The encoder is checked as well, since a non-finite feature could spread through its whole
    // window.
    const auto encoded = window.encoding();
    EXPECT_EQ(std::count_if(encoded.begin(), encoded.end(), [](float v) { return !std::isfinite(v); }), 0)
        << "of " << encoded.size() << " encoder outputs";
}

// Steps a decoder the way the decoding loop does: the update mask opens one column per token,
// the padding mask uncovers the positions written so far, the key/value updates are copied in.
class Stepper {
public:
    // The caches stack the channels of all text layers along the second dimension, with positions
    // along the last. Row padding applies to these two only; the masks and scalars stay dense.
    Stepper(const WhisperDims& dims, int64_t rowPadding = 0)
        : dims_(dims),
          keys_(DType::Float16, {1, dims.n_text_layer * dims.n_text_state, 1, dims.kv_cache_length}, rowPadding),
          values_(DType::Float16, {1, dims.n_text_layer * dims.n_text_state, 1, dims.kv_cache_length}, rowPadding),
          update_(DType::Int32, {1, dims.kv_cache_length}),
          padding_(DType::Float16, {1, dims.kv_cache_length}),
          ids_(DType::Int32, {1}),
          length_(DType::Int32, {1}) {}

    // Runs one token and stores its keys and values for the next. Positions must start at 0, rise
    // by one and stay below the cache length, because each step relies on the columns the earlier
    // ones wrote. A window needs a Stepper of its own.
    Outputs step(const Architecture& model, Owned& encoder, int32_t token, int32_t position) {
        // Ids pass through a float, which holds integers exactly up to 16777216.
        ids_.ref().set(0, static_cast<float>(token));
        // The number of columns already filled equals the position of the new token.
        length_.ref().set(0, static_cast<float>(position));
        for (int64_t s = 0; s < dims_.kv_cache_length; ++s) {
            update_.ref().set(s, s == position ? 1.0f : 0.0f);
            // The current column is uncovered along with the earlier ones. At position 2 the
            // columns 0 to 2 hold 0 and the rest hold -10000, which fits in float16.
            padding_.ref().set(s, s <= position ? 0.0f : -10000.0f);
        }
        Outputs out;
        model.predict({{"input_ids", ids_.ref()},
                       {"cache_length", length_.ref()},
                       {"key_cache", keys_.ref()},
                       {"value_cache", values_.ref()},
                       {"kv_cache_update_mask", update_.ref()},
                       {"encoder_output_embeds", encoder.ref()},
                       {"decoder_key_padding_mask", padding_.ref()}},
                      out.allocator());
        // The updates hold a single column per channel, so a channel's value lies at its stride
        // with no position added.
        ArrayRef ku = out.arrays.at("key_cache_updates")->ref(), vu = out.arrays.at("value_cache_updates")->ref();
        ArrayRef kc = keys_.ref(), vc = values_.ref();
        for (int64_t e = 0; e < dims_.n_text_layer * dims_.n_text_state; ++e) {
            // Offsets use the cache's own strides, so padded rows work too: channel 2 at position
            // 3 of 32 lies at 67 when dense and at 77 with padding 5. If predict throws, this loop
            // is not reached and the caches keep their contents.
            kc.set(e * kc.strides[1] + position * kc.strides[3], ku.get(e * ku.strides[1]));
            vc.set(e * vc.strides[1] + position * vc.strides[3], vu.get(e * vu.strides[1]));
        }
        return out;
    }

private:
    WhisperDims dims_;
    Owned keys_, values_, update_, padding_, ids_, length_;
};

// The generator is made anew for each call, so the same seed gives the same contents in a separate
// array; tests use this to build equal windows.
Owned randomEncoderOutput(const WhisperDims& dims, uint32_t seed) {
    Owned enc(DType::Float16, {1, dims.n_audio_state, 1, dims.n_audio_ctx});
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    ArrayRef r = enc.ref();
    for (size_t i = 0; i < r.count(); ++i) r.set(static_cast<int64_t>(i), n(rng));
    return enc;
}

// Reads the values back after rounding to float16, so the reference works on what the decoder sees
// and not on the original draws.
std::vector<float> encoderAsFloats(Owned& enc) {
    ArrayRef r = enc.ref();
    std::vector<float> v(r.count());
    for (size_t i = 0; i < v.size(); ++i) v[i] = r.get(static_cast<int64_t>(i));
    return v;
}

TEST_F(WhisperBundles, DecoderStepsMatchACausalPassOfPyTorch) {
    TempDir work;
    auto decoder = bundle::load(bundle(WhisperBundleNames::kDecoder));
    Owned enc = randomEncoderOutput(dims_, 3);
    writeF32(work / "enc.f32", encoderAsFloats(enc));
    // Includes the first and last ids of the vocabulary, 0 and 999, and a token repeated directly
    // after itself.
    const std::vector<int32_t> tokens = {3, 17, 999, 0, 512, 42, 42, 7};
    std::string list;
    for (int32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
    runReference("decode " + bundle(WhisperBundleNames::kDecoder).string() + " " + (work / "enc.f32").string() + " " + list + " " +
                 (work / "ref.f32").string());
    const auto ref = readF32(work / "ref.f32");
    const size_t V = static_cast<size_t>(dims_.n_vocab), W = static_cast<size_t>(dims_.n_audio_ctx);
    // The reference file holds the logits of all tokens first and then their alignment rows. For
    // these eight tokens, step 2 has its logits from 2000 and its alignment weights from 8000 +
    // 2W.
    ASSERT_EQ(ref.size(), tokens.size() * (V + W));

    // Dense caches and caches with padded rows must give the same answers.
    for (int64_t padding : {0, 5}) {
        // Each padding starts with empty caches, while the decoder and the encoder output are
        // shared.
        Stepper stepper(dims_, padding);
        for (size_t i = 0; i < tokens.size(); ++i) {
            Outputs out = stepper.step(*decoder, enc, tokens[i], static_cast<int32_t>(i));
            const auto logits = out.floats("logits");
            std::vector<float> expected(ref.begin() + static_cast<ptrdiff_t>(i * V), ref.begin() + static_cast<ptrdiff_t>((i + 1) * V));
            size_t at = 0;
            // Observed up to 3e-4 (the logits come back in float16).
            EXPECT_LT(worstError(logits, expected, 1e-3, 1e-3, &at), 1.0) << "step " << i << " logit " << at << " padding " << padding;
            expectSameGreedyToken(logits, expected, 1e-2f, i);
            const auto align = out.floats("alignment_heads_weights");
            std::vector<float> expectedAlign(ref.begin() + static_cast<ptrdiff_t>(tokens.size() * V + i * W),
                                             ref.begin() + static_cast<ptrdiff_t>(tokens.size() * V + (i + 1) * W));
            // Alignment weights get a wider relative bound than the logits: a weight of 0.05 may
            // be off by 1e-4 + 1e-3 = 1.1e-3.
            EXPECT_LT(worstError(align, expectedAlign, 1e-4, 2e-2), 1.0) << "step " << i;
        }
    }
}

// Gives one step a state that Stepper cannot make: random cache contents and a mask with a gap. A
// decoder that went by the cache length alone would attend to column 4 and differ from the
// reference.
TEST_F(WhisperBundles, DecoderStepHonoursAPartlyFilledCacheAndThePaddingMask) {
    TempDir work;
    auto decoder = bundle::load(bundle(WhisperBundleNames::kDecoder));
    Owned enc = randomEncoderOutput(dims_, 11);
    writeF32(work / "enc.f32", encoderAsFloats(enc));
    const int64_t E = dims_.n_text_layer * dims_.n_text_state, S = dims_.kv_cache_length;
    Owned keys(DType::Float16, {1, E, 1, S}), values(DType::Float16, {1, E, 1, S});
    Owned update(DType::Int32, {1, S}), padding(DType::Float16, {1, S});
    Owned ids(DType::Int32, {1}), length(DType::Int32, {1});
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> kf(static_cast<size_t>(E * S)), vf(kf.size()), uf(static_cast<size_t>(S)), pf(static_cast<size_t>(S));
    // Ten cached positions, a hole at 4 masked out, junk beyond the cache length.
    const int64_t position = 10;
    for (int64_t i = 0; i < E * S; ++i) {
        // The round trip through float16 makes the files for the reference hold exactly the values
        // stored in the caches.
        kf[i] = halfToFloat(floatToHalf(n(rng)));
        vf[i] = halfToFloat(floatToHalf(n(rng)));
        keys.ref().set(i, kf[i]);
        values.ref().set(i, vf[i]);
    }
    for (int64_t s = 0; s < S; ++s) {
        uf[s] = s == position ? 1.0f : 0.0f;
        // Column 10 is uncovered although it holds random values too; the update mask marks it as
        // the new token's column.
        pf[s] = (s <= position && s != 4) ? 0.0f : -10000.0f;
        update.ref().set(s, uf[s]);
        padding.ref().set(s, pf[s]);
    }
    ids.ref().set(0, 77);
    length.ref().set(0, position);
    writeF32(work / "k.f32", kf);
    writeF32(work / "v.f32", vf);
    writeF32(work / "u.f32", uf);
    writeF32(work / "p.f32", pf);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script reads it.
    std::ofstream(work / "step.json") << "{\"key_cache\":\"" << (work / "k.f32").string() << "\",\"value_cache\":\""
                                      << (work / "v.f32").string() << "\",\"update_mask\":\"" << (work / "u.f32").string()
                                      << "\",\"padding_mask\":\"" << (work / "p.f32").string()
                                      << "\",\"token\":77,\"position\":" << position << "}";
    runReference("step " + bundle(WhisperBundleNames::kDecoder).string() + " " + (work / "enc.f32").string() + " " +
                 (work / "step.json").string() + " " + (work / "ref.f32").string());
    const auto ref = readF32(work / "ref.f32");
    Outputs out;
    decoder->predict({{"input_ids", ids.ref()},
                      {"cache_length", length.ref()},
                      {"key_cache", keys.ref()},
                      {"value_cache", values.ref()},
                      {"kv_cache_update_mask", update.ref()},
                      {"encoder_output_embeds", enc.ref()},
                      {"decoder_key_padding_mask", padding.ref()}},
                     out.allocator());
    // Logits, key updates and value updates are joined in the reference's order. A reported index
    // of 1003 is thus the fourth key update, as the logits take the first 1000 places.
    std::vector<float> got = out.floats("logits");
    const auto k = out.floats("key_cache_updates"), v = out.floats("value_cache_updates");
    got.insert(got.end(), k.begin(), k.end());
    got.insert(got.end(), v.begin(), v.end());
    size_t at = 0;
    EXPECT_LT(worstError(got, ref, 1e-2, 2e-3, &at), 1.0) << "at " << at;
}

TEST_F(WhisperBundles, ConcurrentStepsAndNewEncoderOutputsGiveTheirOwnResults) {
    auto decoder = bundle::load(bundle(WhisperBundleNames::kDecoder));
    Owned encA = randomEncoderOutput(dims_, 21), encB = randomEncoderOutput(dims_, 22);
    // Each run has fresh caches, so the decoder and the encoder array are all that runs share.
    auto run = [&](Owned& enc) {
        Stepper s(dims_);
        std::vector<float> all;
        for (int32_t i = 0; i < 4; ++i) {
            auto l = s.step(*decoder, enc, 100 + i, i).floats("logits");
            all.insert(all.end(), l.begin(), l.end());
        }
        return all;
    };
    const auto aAlone = run(encA), bAlone = run(encB);
    // If both windows gave the same logits, a mix-up between them would go unseen.
    ASSERT_NE(aAlone, bAlone);
    std::vector<float> a, b;
    {
        // Both threads join at the end of this block, so a and b are complete before they are
        // compared.
        std::jthread ta([&] { a = run(encA); });
        std::jthread tb([&] { b = run(encB); });
    }
    EXPECT_EQ(a, aAlone);
    EXPECT_EQ(b, bAlone);

    // The same array refilled with another window must not reuse the old window's keys.
    Owned reused = randomEncoderOutput(dims_, 21);
    EXPECT_EQ(run(reused), aAlone);
    // The sizes are equal, so the assignment overwrites the buffer in place: same address, new
    // contents. Keys remembered by address alone would give the first window's logits again.
    reused.bytes = encB.bytes;
    EXPECT_EQ(run(reused), bAlone);
}

// Windows decode one after another on a long meeting: the cross-attention keys and values made
// for a window are held while its encoder output is, not until newer windows push them out (at
// the default model's size, tens of megabytes each, for up to twice the threads).
TEST_F(WhisperBundles, AFinishedWindowsCrossAttentionGoesWithItsEncoderOutput) {
    // One window's entry as the runtime counts it.
    auto runtimeModel = bundle::load(bundle(WhisperBundleNames::kDecoder));
    // This decoder has seen one encoder output only, so its cache size after a step is the size of
    // one entry.
    Owned raw = randomEncoderOutput(dims_, 31);
    Stepper(dims_).step(*runtimeModel, raw, 5, 0);
    const double entry = double(dynamic_cast<const WhisperTextDecoder&>(*runtimeModel).cacheBytes());
    ASSERT_GT(entry, 0.0);

    auto model = MLModel::load(bundle(WhisperBundleNames::kDecoder));
    const int64_t E = dims_.n_text_layer * dims_.n_text_state, S = dims_.kv_cache_length;
    MLMultiArray keys({1, E, 1, S}, MLMultiArrayDataType::float16), values({1, E, 1, S}, MLMultiArrayDataType::float16);
    MLMultiArray update({1, S}, MLMultiArrayDataType::int32), padding({1, S}, MLMultiArrayDataType::float16);
    MLMultiArray ids({1}, MLMultiArrayDataType::int32), length({1}, MLMultiArrayDataType::int32);
    // The masks of a first step: column 0 is written and the later columns are hidden.
    update.setScalar({0, 0}, 1.0);
    for (int64_t s = 1; s < S; ++s) padding.setScalar({0, s}, -10000.0);
    ids.setScalar({0}, 5.0);
    // The same seed and fill order as randomEncoderOutput, but in the array type that MLModel
    // takes.
    auto encoderArray = [&](uint32_t seed) {
        MLMultiArray a({1, dims_.n_audio_state, 1, dims_.n_audio_ctx}, MLMultiArrayDataType::float16);
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (int64_t c = 0; c < dims_.n_audio_state; ++c)
            for (int64_t t = 0; t < dims_.n_audio_ctx; ++t) a.setScalar({0, c, 0, t}, n(rng));
        return a;
    };
    // The caches are not written back, so each call is a window's first step again and only the
    // encoder array changes. The feature provider and the outputs end with the statement, so they
    // do not keep the encoder array in use.
    auto step = [&](const MLMultiArray& encoder) {
        (void)model->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
            {"input_ids", ids},
            {"cache_length", length},
            {"key_cache", keys},
            {"value_cache", values},
            {"kv_cache_update_mask", update},
            {"encoder_output_embeds", encoder},
            {"decoder_key_padding_mask", padding}}));
    };
    // The optional lets the test destroy this array midway, while the second one lives on.
    std::optional<MLMultiArray> first = encoderArray(31);
    const MLMultiArray second = encoderArray(32);
    for (int round = 0; round < 2; ++round) {  // the pool's buffers reach their sizes
        step(*first);
        step(second);
    }
    // Two bytes for each float16 element.
    const double arrayBytes = double(first->count()) * 2;
    // Measured while both encoder arrays are alive, after both have been stepped.
    const size_t held = sonavel::test::liveHeapBytes();
    first.reset();
    // One more step with the other window lets the entry go either when its array is released or
    // during the next step.
    step(second);
    // Subtracting as doubles gives a negative number if the heap has grown, where size_t would
    // wrap to a huge one and pass.
    const double freed = double(held) - double(sonavel::test::liveHeapBytes());
    // The array's release alone is not enough. With an array of 100 kB and an entry of 400 kB,
    // more than 460 kB must go; the missing tenth leaves room for small allocations.
    EXPECT_GT(freed, arrayBytes + 0.9 * entry) << "freed " << freed << " bytes; the array is " << arrayBytes << ", its entry "
                                               << entry;
}

TEST_F(WhisperBundles, DecoderRejectsInputsOutsideItsTables) {
    auto decoder = bundle::load(bundle(WhisperBundleNames::kDecoder));
    Owned enc = randomEncoderOutput(dims_, 1);
    Stepper s(dims_);
    // Valid ids run from 0 to n_vocab - 1, so this is the first one past the end. The same Stepper
    // serves all three cases, because a step that throws leaves its caches as they were.
    EXPECT_THROW(s.step(*decoder, enc, static_cast<int32_t>(dims_.n_vocab), 0), std::invalid_argument);
    EXPECT_THROW(s.step(*decoder, enc, -1, 0), std::invalid_argument);
    // Right in everything but the number of audio frames.
    Owned wrong(DType::Float16, {1, dims_.n_audio_state, 1, 10});
    EXPECT_THROW(s.step(*decoder, wrong, 1, 0), std::invalid_argument);
}

TEST_F(WhisperBundles, StepsTakenTogetherGiveWhatEachGivesAlone) {
    // Eight windows stepping in lockstep on their own threads run as batches; every logit must
    // be bit for bit what the window gets alone.
    auto decoder = bundle::load(bundle(WhisperBundleNames::kDecoder));
    const auto& model = dynamic_cast<const WhisperTextDecoder&>(*decoder);
    constexpr int kWindows = 8, kSteps = 6;
    std::vector<Owned> encoders;
    for (int w = 0; w < kWindows; ++w) encoders.push_back(randomEncoderOutput(dims_, 40 + static_cast<uint32_t>(w)));
    // Decodes one window with its own caches. A null barrier means the window runs alone.
    auto logitsOf = [&](int w, std::barrier<>* sync) {
        Stepper s(dims_);
        std::vector<float> all;
        for (int32_t i = 0; i < kSteps; ++i) {
            // Meeting before every step brings the windows to the decoder at about the same time,
            // so that batches can form. Each thread must arrive the same number of times, or the
            // others would wait forever.
            if (sync) sync->arrive_and_wait();
            // Windows get different tokens, so swapped rows of a batch would show. The largest id
            // is 10 * 7 + 5 = 75, well inside the vocabulary.
            auto l = s.step(*decoder, encoders[static_cast<size_t>(w)], 10 * w + i, i).floats("logits");
            all.insert(all.end(), l.begin(), l.end());
        }
        return all;
    };
    // Sized beforehand, so each thread writes to its own element and nothing is reallocated under
    // the others.
    std::vector<std::vector<float>> alone, together(kWindows);
    for (int w = 0; w < kWindows; ++w) alone.push_back(logitsOf(w, nullptr));
    const size_t before = model.batchedSteps();
    {
        // Declared before the threads and so destroyed after they have joined. Each thread takes w
        // by value, since the loop variable moves on.
        std::barrier<> sync(kWindows);
        std::vector<std::jthread> threads;
        for (int w = 0; w < kWindows; ++w) threads.emplace_back([&, w] { together[static_cast<size_t>(w)] = logitsOf(w, &sync); });
    }
    for (int w = 0; w < kWindows; ++w) EXPECT_EQ(together[static_cast<size_t>(w)], alone[static_cast<size_t>(w)]) << "window " << w;
    // Without this the comparison would also pass if every step had run on its own.
    EXPECT_GT(model.batchedSteps(), before) << "no step ran in a batch";
}

// The accuracy guard, on every kernel path this processor runs: mel, encoder and decoder on the
// path against float32 products on the plain path, on Whisper's tiny and base widths (random
// weights, two encoder blocks, a small vocabulary): encoder outputs within 0.5 % of the output's
// largest value, and the decoder's greedy tokens over 20 steps the same, with logits within
// 0.01 of each other. Observed with bfloat16 products: encoder outputs differ by up to 0.17 % of
// that scale, logits by up to 0.002.
class WhisperOnEachKernelPath : public test::OnEachKernelPath {};
INSTANTIATE_ON_EACH_KERNEL_PATH(WhisperOnEachKernelPath);

TEST_P(WhisperOnEachKernelPath, KeepsTheGreedyTokensOfFloat32) {
    struct Size {
        const char* name;
        int64_t width, heads, layers;
    };
    // What the reference pass leaves for the later one: the encoder output and the logits of each
    // step, for one audio.
    struct Run {
        std::vector<float> encoder;
        std::vector<std::vector<float>> logits;
    };
    for (const Size size : {Size{"tiny", 384, 6, 4}, Size{"base", 512, 8, 6}}) {
        SCOPED_TRACE(size.name);
        TempDir dir;
        WhisperDims dims = tinyWhisperDims();
        dims.n_audio_state = dims.n_text_state = size.width;
        dims.n_audio_head = dims.n_text_head = size.heads;
        dims.n_audio_layer = 2;  // the widths are what the products see; two blocks keep it quick
        dims.n_text_layer = size.layers;
        dims.n_audio_ffn = dims.n_text_ffn = 4 * size.width;
        dims.n_vocab = 4000;
        dims.kv_cache_length = 32;
        // The layer index must exist at each size, so it follows the layer count: 3 for tiny and 5
        // for base.
        dims.alignment_heads = {{size.layers - 1, 0}};
        writeRandomWhisperBundles(dir.path(), dims, 3);
        std::vector<float> noise(static_cast<size_t>(dims.n_samples));
        std::mt19937 rng(9);
        std::normal_distribution<float> n(0.0f, 0.05f);
        for (auto& x : noise) x = n(rng);
        const std::vector<std::pair<const char*, std::vector<float>>> audios = {{"jfk.flac", jfkWindow(dir, dims.n_samples)},
                                                                                {"noise", noise}};
        // Loads the bundles on the active path (weights are packed for it) and runs each audio,
        // the decoder taking its own greedy tokens; with a reference, checks each step on the way.
        auto runAll = [&](const std::vector<Run>* reference) {
            auto mel = bundle::load(dir / WhisperBundleNames::kMel);
            auto encoder = bundle::load(dir / WhisperBundleNames::kEncoder);
            auto decoder = bundle::load(dir / WhisperBundleNames::kDecoder);
            std::vector<Run> runs;
            for (size_t a = 0; a < audios.size(); ++a) {
                SCOPED_TRACE(audios[a].first);
                EncodedWindow window = encodeWindow(*mel, *encoder, audios[a].second);
                Run run;
                run.encoder = window.encoding();
                size_t at = 0;
                if (reference) {
                    const auto& want = (*reference)[a].encoder;
                    double scale = 0;
                    for (float v : want) scale = std::max(scale, std::abs(double(v)));
                    // The relative part is zero, so one allowance holds for all elements and
                    // values near zero are not judged by their own size. A scale of 4 allows 0.02.
                    EXPECT_LT(worstError(run.encoder, want, 0.005 * scale, 0.0, &at), 1.0) << "at " << at << " of scale " << scale;
                }
                Stepper stepper(dims);
                int32_t token = 1;
                for (int32_t step = 0; step < 20; ++step) {
                    run.logits.push_back(stepper.step(*decoder, window.encoded(), token, step).floats("logits"));
                    const auto& l = run.logits.back();
                    // The token just picked is the input of the next step. Logits can be compared
                    // with the reference only as long as both decodings have taken the same
                    // tokens.
                    token = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
                    if (!reference) continue;
                    const auto& want = (*reference)[a].logits[static_cast<size_t>(step)];
                    EXPECT_LT(worstError(l, want, 0.01, 0.0, &at), 1.0) << "step " << step << " logit " << at;
                    const auto wanted = static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
                    EXPECT_EQ(token, wanted) << "step " << step;
                    if (token != wanted) break;  // the two decodings part here
                }
                runs.push_back(std::move(run));
            }
            return runs;
        };
        // The path is switched before each runAll because the bundles are loaded inside it. The
        // plain run comes first, since its results are what the second run is checked against, and
        // it is repeated for each size as the weights differ.
        kernels::setActive(kernels::Path::Plain);
        const std::vector<Run> reference = runAll(nullptr);
        kernels::setActive(path());
        runAll(&reference);
    }
}

// Bundles hold the weights they were given: the encoder that checks them packs its products'
// weights in bfloat16 on processors that multiply bfloat16, and that rounding must not reach
// the file (a converted model would lose precision for good, on every machine it is copied to).
TEST(WhisperPrecision, WrittenBundlesKeepTheGivenWeightsWhateverThePrecision) {
    if (!gemm::bf16Available()) GTEST_SKIP() << "no bfloat16 products on this processor";
    TempDir dir;
    WhisperDims dims = tinyWhisperDims();
    dims.n_audio_layer = 1;
    {
        // This guard's block ends before the bfloat16 one begins, so the given bundle is written
        // wholly under float32 products.
        PrecisionGuard guard(gemm::Precision::Float32);
        writeRandomWhisperBundles(dir / "given", dims, 5);
    }
    const fs::path given = dir / "given" / WhisperBundleNames::kEncoder / "weights.safetensors";
    PrecisionGuard guard(gemm::Precision::BFloat16);
    bundle::writeWhisper(dir / "written", WhisperAudioEncoder::kName, dims, safetensors::read(given));
    // The given weights are read again from their file, since the set handed to the writer was a
    // temporary.
    auto expected = safetensors::read(given), got = safetensors::read(dir / "written" / "weights.safetensors");
    ASSERT_EQ(got.size(), expected.size());
    // With equal counts, finding every expected name means that both files hold the same set of
    // tensors.
    for (const auto& [name, w] : expected) {
        ASSERT_TRUE(got.count(name)) << name;
        // The comparison is exact. A bfloat16 has only 8 significant bits, so weights that had
        // passed through it would show here.
        EXPECT_EQ(got.at(name).toFloat(), w.toFloat()) << name;
    }
    ASSERT_NO_THROW(bundle::load(dir / "written"));

    // Weights the architecture refuses leave no weights file behind, finished or partial.
    auto incomplete = safetensors::read(given);
    // Removes a single tensor, so the refusal can come only from its absence.
    incomplete.erase("encoder.layers.0.fc1.weight");
    EXPECT_THROW(bundle::writeWhisper(dir / "refused", WhisperAudioEncoder::kName, dims, std::move(incomplete)), BundleError);
    EXPECT_FALSE(fs::exists(dir / "refused" / "weights.safetensors"));
    EXPECT_FALSE(fs::exists(dir / "refused" / "weights.safetensors.part"));
}

// A checkpoint written by PyTorch in the hub's layout (another size than the bundles above),
// converted as the converter tool converts it, gives the reference's outputs computed from the
// checkpoint itself, and the same greedy token at every position.
TEST(WhisperHubCheckpoint, ConvertedBundlesGiveTheReferenceOutputsOfTheCheckpoint) {
    const PrecisionGuard fp32(gemm::Precision::Float32);
    TempDir work;
    const fs::path checkpoint = work / "checkpoint", converted = work / "model";
    runReference("hub " + checkpoint.string() + " 4");
    const WhisperDims dims = convertWhisperCheckpoint(checkpoint, converted);
    ASSERT_EQ(dims.n_audio_state, 96);

    auto mel = bundle::load(converted / WhisperBundleNames::kMel);
    auto encoder = bundle::load(converted / WhisperBundleNames::kEncoder);
    auto decoder = bundle::load(converted / WhisperBundleNames::kDecoder);
    EncodedWindow window = encodeWindow(*mel, *encoder, jfkWindow(work, dims.n_samples));
    writeF32(work / "features.f32", window.features());
    // The script reads the checkpoint here, whereas the tests above point it at the bundle our
    // runtime loads. A mistake made in conversion would be common to both sides there, but shows
    // here.
    runReference("encoder " + checkpoint.string() + " " + (work / "features.f32").string() + " " + (work / "enc.f32").string());
    const auto enc = window.encoding();
    size_t at = 0;
    EXPECT_LT(worstError(enc, readF32(work / "enc.f32"), 2e-3, 2e-3, &at), 1.0) << "at " << at;

    Owned& encoded = window.encoded();
    // Our encoder's float16 output goes to both decoders, so their logits differ only by what the
    // decoders do.
    writeF32(work / "enc16.f32", encoderAsFloats(encoded));
    const std::vector<int32_t> tokens = {1, 500, 999, 2, 77, 77, 640, 13};
    std::string list;
    for (int32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
    runReference("decode " + checkpoint.string() + " " + (work / "enc16.f32").string() + " " + list + " " + (work / "ref.f32").string());
    const auto ref = readF32(work / "ref.f32");
    const size_t V = static_cast<size_t>(dims.n_vocab);
    // The file may hold more than the logits, which come first; the rest is not compared here.
    ASSERT_GE(ref.size(), tokens.size() * V);
    Stepper stepper(dims);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const auto logits = stepper.step(*decoder, encoded, tokens[i], static_cast<int32_t>(i)).floats("logits");
        const std::vector<float> expected(ref.begin() + static_cast<ptrdiff_t>(i * V), ref.begin() + static_cast<ptrdiff_t>((i + 1) * V));
        // The bound is wider than for the random bundles above: a logit of 5 may be off by 1e-2 +
        // 1e-2 = 0.02.
        EXPECT_LT(worstError(logits, expected, 1e-2, 2e-3, &at), 1.0) << "step " << i << " logit " << at;
        expectSameGreedyToken(logits, expected, 1e-2f, i);
    }
}

}  // namespace
}  // namespace platform::runtime
