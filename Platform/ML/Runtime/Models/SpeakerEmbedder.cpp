/*
 * Runs a residual image network over mel features and pools its output once per speaker mask,
 * giving one embedding for each mask row. The constructor checks the geometry, then reads the
 * stem, the blocks and the linear head from the weight set. predict replaces non-finite inputs
 * with 0, runs the private trunk once, resamples the masks to the trunk's frames, pools the rows
 * that have a frame and multiplies them by the head in one batch. The trunk's output lives in
 * leased buffers, so a caller must hold the lease for as long as it reads the result.
 */
#include "Platform/ML/Runtime/Models/SpeakerEmbedder.h"

#include <algorithm>
#include <cmath>

#include "Platform/ML/Runtime/Bundle/Safetensors.h"
#include "Platform/ML/Runtime/Ops/Normalization.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace platform::runtime {

SpeakerEmbedder::SpeakerEmbedder(const SpeakerEmbedderDims& dims, WeightSet weights)
    : dims_(dims), weights_(std::move(weights)) {
    const auto& d = dims_;
    // mel_bins must divide by 8 because three stages halve the height: 80 becomes 40, 20 and 10,
    // and statsDim_ below counts on an exact quotient.
    if (d.mel_bins <= 0 || d.mel_bins % 8 != 0 || d.channels <= 0 || d.embedding <= 0 || d.mask_rows <= 0 ||
        d.mask_frames <= 0 || d.fbankFrames() <= 0 || d.blocks1 < 1 || d.blocks2 < 1 || d.blocks3 < 1 ||
        d.blocks4 < 1)
        throw BundleError("Invalid model.json in " + weights_.file().parent_path().string() +
                          ": inconsistent embedder geometry");
    stem_ = ConvBn(weights_, "resnet.conv1", "resnet.bn1", 1, d.channels, 3, 1);
    const int64_t counts[4] = {d.blocks1, d.blocks2, d.blocks3, d.blocks4};
    int64_t in = d.channels;
    for (int stage = 0; stage < 4; ++stage) {
        const int64_t planes = d.channels << stage;
        for (int64_t b = 0; b < counts[stage]; ++b) {
            // Only the first block of stages 2 to 4 halves the size. There `in` still holds the
            // previous stage's width, so with 32 channels that block goes from 32 to 64, 64 to 128
            // or 128 to 256, and the blocks after it keep the width.
            const int64_t stride = (b == 0 && stage > 0) ? 2 : 1;
            const std::string p = "resnet.layer" + std::to_string(stage + 1) + "." + std::to_string(b);
            blocks_.emplace_back(weights_, p, in, planes, stride);
            in = planes;
        }
    }
    // One value per channel and remaining mel row: 80 / 8 * 32 * 8 = 2560. The head takes twice
    // that, 5120, because the pooling gives two statistics for each.
    statsDim_ = (d.mel_bins / 8) * d.channels * 8;
    headW_ = weights_.get("resnet.seg_1.weight", {d.embedding, 2 * statsDim_}).toFloat();
    headB_ = weights_.vector("resnet.seg_1.bias", d.embedding);
}

std::vector<FeatureSpec> SpeakerEmbedder::inputs() const {
    const auto& d = dims_;
    return {{"preprocessor_output_1", DType::Float32, {1, d.fbankFrames(), d.mel_bins}},
            {"speaker_masks", DType::Float16, {1, d.mask_rows, d.mask_frames}}};
}

std::vector<FeatureSpec> SpeakerEmbedder::outputs() const {
    return {{"speaker_embeddings", DType::Float32, {1, dims_.mask_rows, dims_.embedding}}};
}

// Walks the trunk's shapes without computing anything. The shortcut is counted before H and W move
// on, because it reads the same input as conv1, while conv2 reads conv1's output.
double SpeakerEmbedder::trunkMacs(int64_t frames) const {
    double macs = 0.0;
    int64_t H = dims_.mel_bins, W = frames;
    macs += stem_.macs(H, W);
    for (const auto& b : blocks_) {
        macs += b.conv1.macs(H, W);
        if (b.hasShortcut) macs += b.shortcut.macs(H, W);
        H = b.conv1.conv.outHeight(H), W = b.conv1.conv.outWidth(W);
        macs += b.conv2.macs(H, W);
    }
    return macs;
}

// Copies the result into a tensor of its own, because the lease ends with this call and the
// buffers go back to the pool.
Tensor SpeakerEmbedder::trunk(const Tensor& features) const {
    auto lease = buffers_.lease();
    int64_t C = 0, H = 0, W = 0;
    const float* x = trunk(features, lease, C, H, W);
    Tensor out({C, H, W});
    std::copy_n(x, out.size(), out.data());
    return out;
}

const float* SpeakerEmbedder::trunk(const Tensor& features, BufferPool::Lease& lease, int64_t& C, int64_t& H, int64_t& W) const {
    const int64_t T = features.dim(0), M = features.dim(1);
    // Two arenas, each concurrent chunk holding its own for the whole pass: the activation
    // lives in one while a block writes into the other, its output there and, where the block
    // has a shortcut, the shortcut's beside it (half the width's size after a stride of 2). A
    // third buffer would hold a chunk's largest activation once more for nothing.
    auto rounded = [](int64_t n) { return (n + 15) / 16 * 16; };
    // The shapes are walked once ahead of the run: both arenas are taken a single time and must
    // hold the largest of the transposed input, the stem's output and each block's output, doubled
    // where a shortcut lies beside it.
    int64_t need = std::max<int64_t>(M * T, stem_.out * stem_.conv.outHeight(M) * stem_.conv.outWidth(T));
    H = stem_.conv.outHeight(M), W = stem_.conv.outWidth(T);
    for (const auto& b : blocks_) {
        H = b.conv1.conv.outHeight(H), W = b.conv1.conv.outWidth(W);
        const int64_t out = rounded(b.conv2.out * H * W);
        need = std::max(need, b.hasShortcut ? 2 * out : out);
    }
    float* arena[2] = {lease.get(0, static_cast<size_t>(std::max<int64_t>(1, need))),
                       lease.get(1, static_cast<size_t>(std::max<int64_t>(1, need)))};
    // Time-major features become an image with mel bins as rows and time as columns, so bin m of
    // frame t lands at m * T + t.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t m = 0; m < M; ++m) arena[0][m * T + t] = features.row(t)[m];
    H = M, W = T;
    stem_.conv.run(arena[0], H, W, stem_.bias.data(), nullptr, true, arena[1]);
    H = stem_.conv.outHeight(H), W = stem_.conv.outWidth(W);
    float* x = arena[1];
    int at = 1;  // the arena x lies in
    for (const auto& b : blocks_) {
        float* other = arena[1 - at];
        float* spare = nullptr;
        // The offset is the same rounded size that was doubled for need, so output and shortcut
        // fit side by side. Rounding up to 16 floats turns 100 into 112.
        if (b.hasShortcut) spare = other + rounded(b.conv2.out * b.conv1.conv.outHeight(H) * b.conv1.conv.outWidth(W));
        b.forward(x, other, spare, H, W);
        // A block without a shortcut leaves its result in the arena it started in, so the roles
        // swap only after one that has a shortcut. A wrong flip would let the next block write
        // over its own input.
        if (b.hasShortcut) at = 1 - at;
    }
    C = blocks_.empty() ? stem_.out : blocks_.back().conv2.out;
    return x;
}

void SpeakerEmbedder::predict(const std::map<std::string, ArrayRef>& in,
                              const OutputAllocator& allocate) const {
    const auto& d = dims_;
    const auto specs = inputs();
    const ArrayRef& feat = input(in, specs[0]);
    const ArrayRef& masks = input(in, specs[1]);
    const int64_t T = d.fbankFrames(), M = d.mel_bins, R = d.mask_rows, K = d.mask_frames;
    Tensor features({T, M});
    for (int64_t t = 0; t < T; ++t) {
        feat.load(t * feat.strides[1], feat.strides[2], M, features.row(t));
        for (int64_t m = 0; m < M; ++m)
            if (!std::isfinite(features.row(t)[m])) features.row(t)[m] = 0.0f;
    }
    // Held until the function returns: out points into its buffers and the pooling below still
    // reads them.
    auto lease = buffers_.lease();
    int64_t C = 0, Hp = 0, Tp = 0;
    const float* out = trunk(features, lease, C, Hp, Tp);
    // Channels and mel rows are flattened into D series of Tp frames. D has to equal statsDim_,
    // since the head's weights are stepped over below by 2 * D.
    const int64_t D = C * Hp;
    // Nearest resampling of each mask row to the trunk's frames, as index = floor(i * K / Tp).
    const float scale = static_cast<float>(K) / static_cast<float>(Tp);
    std::vector<int64_t> src(static_cast<size_t>(Tp));
    // With K = 1767 and Tp = 375 the scale is 4.712, so frame 1 reads mask frame 4 and frame 374
    // reads 1762. The minimum keeps a float product that rounds up from reaching K.
    for (int64_t i = 0; i < Tp; ++i)
        src[i] = std::min(K - 1, static_cast<int64_t>(std::floor(static_cast<float>(i) * scale)));
    // Each row's pooled statistics, then one product of the head over the rows that have any
    // frame: the head's weights (5 MB) are read once a chunk, not once a row.
    std::vector<int64_t> pooled;  // rows with a frame, in order
    std::vector<float> stats;
    {
        // Bytes rather than vector<bool>, whose packed bits would make tasks with neighbouring
        // rows write to the same word.
        std::vector<char> any(static_cast<size_t>(R), 0);
        std::vector<std::vector<float>> weights(static_cast<size_t>(R));
        ThreadPool::parallelFor(static_cast<size_t>(R), 1, [&](size_t r0, size_t r1) {
            std::vector<float> row(static_cast<size_t>(K));
            for (size_t r = r0; r < r1; ++r) {
                masks.load(static_cast<int64_t>(r) * masks.strides[1], masks.strides[2], K, row.data());
                std::vector<float>& w = weights[r];
                w.resize(static_cast<size_t>(Tp));
                for (int64_t i = 0; i < Tp; ++i) {
                    const float v = row[static_cast<size_t>(src[i])];
                    // A NaN or infinite mask value counts as off. Emptiness is judged after
                    // resampling, so a mask whose only nonzero frames are skipped by src is empty
                    // too.
                    w[i] = std::isfinite(v) ? v : 0.0f;
                    any[r] = any[r] || w[i] != 0.0f;
                }
            }
        });
        for (int64_t r = 0; r < R; ++r)
            if (any[static_cast<size_t>(r)]) pooled.push_back(r);
        stats.resize(pooled.size() * static_cast<size_t>(2 * D));
        std::vector<const float*> w;
        // The pointers follow the order of pooled, so statistics row i belongs to mask row
        // pooled[i]. The vectors in weights must not be resized while these are in use.
        for (const int64_t r : pooled) w.push_back(weights[static_cast<size_t>(r)].data());
        // Over the trunk's rows, so each is read once for every pooled row.
        constexpr size_t kRows = 32;
        // Each task covers a stretch of 32 trunk rows for all pooled masks. D = 2560 makes 80
        // tasks, and the minimum shortens the last one when D is no multiple of 32.
        ThreadPool::parallelFor((static_cast<size_t>(D) + kRows - 1) / kRows, 1, [&](size_t b0, size_t b1) {
            ops::weightedStats(out, D, Tp, w.data(), static_cast<int64_t>(w.size()), stats.data(), 2 * D,
                               static_cast<int64_t>(b0 * kRows), std::min<int64_t>(D, static_cast<int64_t>(b1 * kRows)));
        });
    }
    const int64_t P = static_cast<int64_t>(pooled.size()), E = d.embedding;
    std::vector<float> heads(static_cast<size_t>(P * E));
    // The bias goes in first because the product below scales its destination by 1 and adds to
    // what is there.
    for (int64_t i = 0; i < P; ++i) std::copy(headB_.begin(), headB_.end(), heads.begin() + i * E);
    constexpr int64_t kColumns = 32;  // outputs of the head a task
    if (P > 0)
        ThreadPool::parallelFor(static_cast<size_t>((E + kColumns - 1) / kColumns), 1, [&](size_t b0, size_t b1) {
            // Each task fills its own columns of heads from the matching rows of the head's
            // weights, so 256 outputs make 8 tasks even when a single row was pooled.
            for (int64_t n0 = static_cast<int64_t>(b0) * kColumns; n0 < std::min<int64_t>(E, static_cast<int64_t>(b1) * kColumns);
                 n0 += kColumns)
                ops::sgemm(true, P, std::min(kColumns, E - n0), 2 * D, 1.0f, stats.data(), 2 * D, headW_.data() + n0 * 2 * D, 2 * D,
                           1.0f, heads.data() + n0, E);
        });
    Tensor embeddings({R, E});  // zeros, not the bias of an empty pooling, for rows with no frame
    // Scatters the packed results back to the mask rows they came from.
    for (int64_t i = 0; i < P; ++i) std::copy_n(heads.data() + i * E, E, embeddings.row(pooled[static_cast<size_t>(i)]));
    ArrayRef o = allocate(outputs()[0].name, outputs()[0].dtype, outputs()[0].shape);
    for (int64_t r = 0; r < R; ++r) o.store(r * o.strides[1], o.strides[2], d.embedding, embeddings.row(r));
}

}  // namespace platform::runtime
