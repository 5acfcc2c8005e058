#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Models/SpeakerSegmenter.h"
#include "Platform/ML/Runtime/Ops/PackedConv.h"
#include "Platform/ML/Runtime/Ops/Recurrent.h"
#include "tests/Platform/ML/KernelPaths.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

// The fast kernels of the speaker networks against plain definitions, on each kernel path this
// processor runs (AVX2 and AVX-512 each have their own direct convolution and vector cells; the plain
// path takes im2col and OpenBLAS, scalar cells).
namespace platform {
namespace {

class SpeakerKernelsOnEachPath : public runtime::test::OnEachKernelPath {};
INSTANTIATE_ON_EACH_KERNEL_PATH(SpeakerKernelsOnEachPath);

std::vector<float> randomVector(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

struct ConvCase {
    const char* name;
    int64_t cout, cin, kh, kw, sH, sW, padH, padW, H, W;
    bool residual, relu;
};

// Convolutions of every shape the networks use, with channel counts and widths that are not
// multiples of the kernel's tiles, against the definition computed in double.
TEST_P(SpeakerKernelsOnEachPath, PackedConvolutionMatchesTheDefinition) {
    const ConvCase cases[] = {
        {"sinc-like 1-d, long kernel, stride 10", 13, 1, 1, 41, 1, 10, 0, 0, 1, 1203, false, false},
        {"1-d, kernel 5", 7, 9, 1, 5, 1, 1, 0, 0, 1, 150, false, false},
        {"3x3 padded, bias and relu", 12, 5, 3, 3, 1, 1, 1, 1, 9, 70, false, true},
        {"3x3 stride 2, odd sizes", 25, 6, 3, 3, 2, 2, 1, 1, 11, 133, false, true},
        {"1x1 stride 2 shortcut", 14, 8, 1, 1, 2, 2, 0, 0, 10, 67, false, false},
        {"3x3 with residual, deep input", 20, 40, 3, 3, 1, 1, 1, 1, 5, 33, true, true},
        {"3x3, channels a multiple of 8 (other tiles)", 16, 8, 3, 3, 1, 1, 1, 1, 7, 101, true, true},
        {"3x3 stride 2, 8 channels", 8, 3, 3, 3, 2, 2, 1, 1, 9, 200, false, true},
        {"1x1 stride 2 over one column (a phase with no columns)", 9, 4, 1, 1, 2, 2, 0, 0, 3, 1, false, false},
        {"3x3 stride 2 over two columns", 10, 3, 3, 3, 2, 2, 1, 1, 4, 2, true, true},
        {"3x3, 8-row panels, several depth and column blocks", 40, 24, 3, 3, 1, 1, 1, 1, 3, 230, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = randomVector(static_cast<size_t>(c.cout * c.cin * c.kh * c.kw), 1);
        const auto x = randomVector(static_cast<size_t>(c.cin * c.H * c.W), 2);
        const auto bias = randomVector(static_cast<size_t>(c.cout), 3);
        const runtime::PackedConv conv(w.data(), c.cout, c.cin, c.kh, c.kw, c.sH, c.sW, c.padH, c.padW);
        const int64_t Ho = conv.outHeight(c.H), Wo = conv.outWidth(c.W);
        ASSERT_EQ(Ho, (c.H + 2 * c.padH - c.kh) / c.sH + 1);
        const auto residual = randomVector(static_cast<size_t>(c.cout * Ho * Wo), 4);
        std::vector<float> y(residual.size(), 7.0f);
        conv.run(x.data(), c.H, c.W, bias.data(), c.residual ? residual.data() : nullptr, c.relu, y.data());
        double worst = 0.0;
        for (int64_t o = 0; o < c.cout; ++o)
            for (int64_t i = 0; i < Ho; ++i)
                for (int64_t j = 0; j < Wo; ++j) {
                    double v = bias[o];
                    for (int64_t ci = 0; ci < c.cin; ++ci)
                        for (int64_t ky = 0; ky < c.kh; ++ky)
                            for (int64_t kx = 0; kx < c.kw; ++kx) {
                                const int64_t hi = i * c.sH - c.padH + ky, wi = j * c.sW - c.padW + kx;
                                if (hi < 0 || hi >= c.H || wi < 0 || wi >= c.W) continue;
                                v += static_cast<double>(w[((o * c.cin + ci) * c.kh + ky) * c.kw + kx]) *
                                     x[(ci * c.H + hi) * c.W + wi];
                            }
                    const size_t at = static_cast<size_t>((o * Ho + i) * Wo + j);
                    if (c.residual) v += residual[at];
                    if (c.relu) v = std::max(v, 0.0);
                    worst = std::max(worst, std::fabs(v - y[at]));
                }
        EXPECT_LT(worst, 1e-4);
    }
    // The output may be the residual itself (the embedder adds its shortcut in place).
    const auto w = randomVector(4 * 3 * 9, 5), x = randomVector(3 * 6 * 20, 6);
    const runtime::PackedConv conv(w.data(), 4, 3, 3, 3, 1, 1, 1, 1);
    auto separate = randomVector(4 * 6 * 20, 7), inPlace = separate;
    std::vector<float> y(separate.size());
    conv.run(x.data(), 6, 20, nullptr, separate.data(), true, y.data());
    conv.run(x.data(), 6, 20, nullptr, inPlace.data(), true, inPlace.data());
    EXPECT_EQ(y, inPlace);
}

// The vectorised cell against the scalar formula, including saturated gates.
TEST_P(SpeakerKernelsOnEachPath, LstmCellMatchesTheFormula) {
    const int64_t H = 37;  // a vector part and a scalar tail
    auto gates = randomVector(static_cast<size_t>(4 * H), 8);
    for (auto& g : gates) g *= 6.0f;
    const float extremes[] = {-120.0f, -88.5f, -30.0f, -1e-7f, 0.0f, 1e-7f, 30.0f, 88.5f, 120.0f};
    for (size_t i = 0; i < std::size(extremes); ++i) {
        gates[i] = extremes[i];
        gates[static_cast<size_t>(2 * H) + i] = extremes[i];
        gates[static_cast<size_t>(3 * H) + i + 9] = extremes[i];
    }
    auto c = randomVector(static_cast<size_t>(H), 9);
    for (auto& v : c) v *= 3.0f;
    std::vector<float> expectC(c.size()), expectH(c.size());
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int64_t j = 0; j < H; ++j) {
        const double cj = sig(gates[H + j]) * c[j] + sig(gates[j]) * std::tanh(gates[2 * H + j]);
        expectC[j] = static_cast<float>(cj);
        expectH[j] = static_cast<float>(sig(gates[3 * H + j]) * std::tanh(cj));
    }
    std::vector<float> h(c.size());
    runtime::ops::lstmCell(gates.data(), H, c.data(), h.data());
    for (int64_t j = 0; j < H; ++j) {
        EXPECT_NEAR(c[j], expectC[j], 2e-6 * (1.0 + std::fabs(expectC[j]))) << j;
        EXPECT_NEAR(h[j], expectH[j], 2e-6) << j;
        EXPECT_TRUE(std::isfinite(h[j]));
    }
}

// One LSTM direction over a batch of sequences (the recurrent product of a step done for all
// sequences at once, in row groups of up to 12) against the recurrence step by step in double.
TEST_P(SpeakerKernelsOnEachPath, LstmDirectionMatchesTheRecurrence) {
    struct Case {
        int64_t H, B, T;
        bool reverse;
    };
    // H = 5 takes the plain path; 8 and 16 the packed one; B = 13 spans two row groups.
    const Case cases[] = {{5, 3, 6, false}, {8, 1, 9, true}, {8, 13, 5, false}, {16, 7, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("H " + std::to_string(c.H) + " B " + std::to_string(c.B) + (c.reverse ? " reverse" : ""));
        const int64_t G = 4 * c.H;
        const auto whh = randomVector(static_cast<size_t>(G * c.H), 10);
        const auto input = randomVector(static_cast<size_t>(c.B * c.T * G), 11);
        auto gates = input;
        const auto packed = runtime::ops::packRecurrent(whh.data(), c.H);
        const int64_t stride = 2 * c.H;  // as in the network: both directions side by side
        std::vector<float> out(static_cast<size_t>(c.B * c.T * stride), -9.0f);
        runtime::ops::lstmDirection(gates.data(), c.B, c.T, c.H, packed.data(), c.reverse, out.data(), stride);
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        double worst = 0.0;
        for (int64_t b = 0; b < c.B; ++b) {
            std::vector<double> h(static_cast<size_t>(c.H), 0.0), cell(static_cast<size_t>(c.H), 0.0), g(G);
            for (int64_t s = 0; s < c.T; ++s) {
                const int64_t t = c.reverse ? c.T - 1 - s : s;
                for (int64_t r = 0; r < G; ++r) {
                    g[r] = input[(b * c.T + t) * G + r];
                    for (int64_t k = 0; k < c.H; ++k) g[r] += whh[r * c.H + k] * h[k];
                }
                for (int64_t j = 0; j < c.H; ++j) {
                    cell[j] = sig(g[c.H + j]) * cell[j] + sig(g[j]) * std::tanh(g[2 * c.H + j]);
                    h[j] = sig(g[3 * c.H + j]) * std::tanh(cell[j]);
                    worst = std::max(worst, std::fabs(h[j] - out[(b * c.T + t) * stride + j]));
                }
                EXPECT_EQ(out[(b * c.T + t) * stride + c.H], -9.0f);  // the other direction's half untouched
            }
        }
        EXPECT_LT(worst, 1e-5);
    }
}

// The segmenter runs its sinc filters once over the chunk and gives each window its slice with
// the window's own normalisation; that must be what each window computed alone gives, also
// when the windows differ in level and the chunk has a DC offset.
TEST(SpeakerKernels, SharedSincFiltersGiveThePerWindowResult) {
    sonavel::test::TempDir dir;
    const auto dims = runtime::tinySpeakerDims();
    runtime::writeRandomSpeakerBundles(dir.path(), dims, 11);
    const auto model = runtime::bundle::load(runtime::speakerBundlePaths(dir.path(), dims).segmenter);
    const auto* seg = dynamic_cast<const runtime::SpeakerSegmenter*>(model.get());
    ASSERT_NE(seg, nullptr);
    const auto& d = seg->dims();
    std::vector<float> chunk(static_cast<size_t>(d.chunk_samples));
    std::mt19937 rng(12);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int64_t i = 0; i < d.chunk_samples; ++i) {
        const float level = 0.05f + 0.1f * static_cast<float>((i / d.sample_rate) % 5);
        const float dc = 0.3f + 0.4f * static_cast<float>((i / d.sample_rate) % 3);  // differs per window
        chunk[i] = dc + level * std::sin(0.02f * static_cast<float>(i) * (1.0f + static_cast<float>(i % 7))) +
                   noise(rng);
    }
    std::vector<float> windows(static_cast<size_t>(d.windows * d.window_samples));
    for (int64_t w = 0; w < d.windows; ++w)
        std::copy_n(chunk.data() + w * d.step_samples, d.window_samples, windows.data() + w * d.window_samples);
    const auto shared = seg->chunkLogits(chunk.data());
    const auto alone = seg->logits(windows.data(), d.windows);
    ASSERT_EQ(shared.shape(), alone.shape());
    double worst = 0.0, scale = 0.0;
    for (size_t i = 0; i < shared.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(shared.data()[i] - alone.data()[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(alone.data()[i])));
    }
    EXPECT_LT(worst, 1e-4 * std::max(1.0, scale));
}

}  // namespace
}  // namespace platform
