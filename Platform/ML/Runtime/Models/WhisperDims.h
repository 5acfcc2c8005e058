#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace platform::runtime {

// Hyper-parameters of the three Whisper networks, as model.json stores them.
struct WhisperDims {
    int64_t n_mels = 80;
    int64_t n_samples = 480000;  // one window: 30 s at 16 kHz
    int64_t n_audio_ctx = 1500;  // encoder positions (half the mel frames)
    int64_t n_audio_state = 384;
    int64_t n_audio_head = 6;
    int64_t n_audio_layer = 4;
    int64_t n_audio_ffn = 1536;
    int64_t n_vocab = 51865;
    int64_t n_text_ctx = 448;
    int64_t n_text_state = 384;
    int64_t n_text_head = 6;
    int64_t n_text_layer = 4;
    int64_t n_text_ffn = 1536;
    int64_t kv_cache_length = 448;  // S, the decoder's cache positions
    std::vector<std::pair<int64_t, int64_t>> alignment_heads;  // (layer, head)

    static constexpr int64_t kFFT = 400;
    static constexpr int64_t kHop = 160;
    int64_t melFrames() const { return n_samples / kHop; }
};

}  // namespace platform::runtime
