#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/SpeakerDims.h"

// Bundles of the four speaker networks.
//
// Each bundle is a folder <Name>.mlmodelc with model.json and weights.safetensors (see
// ModelBundle.h). model.json's "hyperparameters" holds every field of the dims struct of its
// network under the same key (all integers); the loader refuses a bundle whose geometry does
// not add up (window/step/windows/frames, powerset classes, filter-bank frames...).
//
//   SpeakerSegmenter.mlmodelc            "speaker-segmenter"   (SpeakerSegmenterDims)
//     in  waveform [chunk_samples] float32
//     out sliding_window_waveform [windows, 1, window_samples] float32
//         speaker_ids [windows, frames, speakers] float32 (1 = active)
//         speaker_activity [windows, speakers] float32 (active frames)
//         overlapped_speaker_activity [windows, frames] float32 (1 = two or more active)
//     weights sincnet.wav_norm1d.{weight,bias} [1]; sincnet.conv1d.0.filterbank.{low_hz_,band_hz_}
//         [sinc_filters/2, 1], .n_ [1, sinc_kernel/2], .window_ [sinc_kernel/2];
//         sincnet.conv1d.{1,2}.{weight,bias}; sincnet.norm1d.{0,1,2}.{weight,bias};
//         lstm.{weight_ih,weight_hh,bias_ih,bias_hh}_l<k>[_reverse]; linear.<i>.{weight,bias};
//         classifier.{weight,bias}
//   SpeakerEmbedderPreprocessor.mlmodelc "speaker-fbank"       (SpeakerEmbedderDims)
//     in  waveforms [1, chunk_samples] float32
//     out preprocessor_output_1 [1, fbank frames, mel_bins] float32; no weights
//   SpeakerEmbedder.mlmodelc             "speaker-embedder"    (SpeakerEmbedderDims)
//     in  preprocessor_output_1 [1, fbank frames, mel_bins] float32
//         speaker_masks [1, mask_rows, mask_frames] float16
//     out speaker_embeddings [1, mask_rows, embedding] float32
//     weights resnet.conv1/bn1, resnet.layer<s>.<b>.{conv1,bn1,conv2,bn2,shortcut.0,shortcut.1},
//         resnet.seg_1.{weight,bias} (batch norms with running_mean/running_var)
//   PldaProjector.mlmodelc               "plda-projector"      (PldaDims)
//     in  embeddings [1, rows, embedding] float32
//     out plda_embeddings [1, rows, lda] float32
//     weights mean1 [embedding], mean2 [lda], lda [embedding, lda], mu [lda], tr [lda, lda],
//         psi [lda] (between-class variances)
//
// With the full dims: 480000-sample chunks, 21 windows of 160000 every 16000, 589 frames,
// 3 speakers / 7 classes; 2998 x 80 filter-bank frames, 63 mask rows x 1767 frames, 256-wide
// embeddings, 128-wide PLDA.
namespace platform::runtime {

// The architecture a speaker bundle names, built over its weights; null when the name is not
// one of the four. hyperparameters is model.json's object as JSON text.
std::shared_ptr<Architecture> buildSpeakerArchitecture(const std::string& architecture,
                                                       const std::string& hyperparameters, WeightSet weights,
                                                       const std::filesystem::path& modelJson);
bool isSpeakerArchitecture(const std::string& architecture);

namespace bundle {
// The hyper-parameters of a speaker architecture as model.json stores them (JSON text).
std::string speakerHyperparameters(const std::string& architecture, const SpeakerDims& dims);
}  // namespace bundle

// Where the four bundles lie below a model repository folder:
// speaker_segmenter/<version>/<variant>/SpeakerSegmenter.mlmodelc, ...
struct SpeakerBundlePaths {
    std::filesystem::path segmenter, preprocessor, embedder, plda;
};
SpeakerBundlePaths speakerBundlePaths(const std::filesystem::path& folder, const SpeakerDims& dims);

}  // namespace platform::runtime
