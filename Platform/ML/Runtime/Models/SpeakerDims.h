#pragma once

#include <cstdint>
#include <string>

namespace platform::runtime {

// Hyper-parameters of the segmentation network, as model.json stores them (same keys).
struct SpeakerSegmenterDims {
    int64_t sample_rate = 16000;
    int64_t chunk_samples = 480000;   // the input: one 30-s chunk
    int64_t window_samples = 160000;  // one 10-s window
    int64_t step_samples = 16000;     // 1 s between windows
    int64_t windows = 21;
    int64_t frames = 589;  // output frames of one window
    int64_t speakers = 3;
    int64_t max_speakers_per_frame = 2;
    int64_t classes = 7;  // powerset classes: subsets of at most max_speakers_per_frame speakers
    int64_t sinc_filters = 80;
    int64_t sinc_kernel = 251;
    int64_t sinc_stride = 10;
    int64_t min_low_hz = 50;
    int64_t min_band_hz = 50;
    int64_t conv_channels = 60;
    int64_t conv_kernel = 5;
    int64_t pool = 3;
    int64_t lstm_hidden = 128;
    int64_t lstm_layers = 4;
    int64_t linear_width = 128;
    int64_t linear_layers = 2;

    // Frames that the front end makes of n samples.
    int64_t framesFor(int64_t n) const;
};

// Hyper-parameters of the filter-bank front end and of the embedding network.
struct SpeakerEmbedderDims {
    int64_t sample_rate = 16000;
    int64_t chunk_samples = 480000;
    int64_t mel_bins = 80;
    int64_t frame_length = 400;  // 25 ms
    int64_t frame_shift = 160;   // 10 ms
    int64_t fft_size = 512;
    int64_t channels = 32;  // first stage width; the stages have 1, 2, 4, 8 times this
    int64_t blocks1 = 3, blocks2 = 4, blocks3 = 6, blocks4 = 3;
    int64_t embedding = 256;
    int64_t mask_rows = 63;      // windows x local speakers of a chunk
    int64_t mask_frames = 1767;  // segmenter frames of a chunk

    int64_t fbankFrames() const {
        return chunk_samples < frame_length || frame_shift <= 0 ? 0 : 1 + (chunk_samples - frame_length) / frame_shift;
    }
};

// Hyper-parameters of the PLDA projector.
struct PldaDims {
    int64_t embedding = 256;
    int64_t lda = 128;
    int64_t rows = 63;
};

// The four models of the diarization package and the catalogue folders they are found in.
struct SpeakerDims {
    SpeakerSegmenterDims segmenter;
    SpeakerEmbedderDims embedder;
    PldaDims plda;
    std::string segmenterVersion = "pyannote-v3";
    std::string segmenterVariant = "W8A16";
    std::string embedderVersion = "pyannote-v3";
    std::string embedderVariant = "W8A16";
    std::string pldaVersion = "pyannote-v4";
    std::string pldaVariant = "W32A32";
};

}  // namespace platform::runtime
