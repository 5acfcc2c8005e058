#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/Runtime/Layers/WeightSet.h"
#include "Platform/ML/Runtime/Models/Architecture.h"
#include "Platform/ML/Runtime/Models/WhisperDims.h"

namespace platform::runtime {

// A model bundle: a folder `<Name>.mlmodelc` holding model.json (format version, architecture
// name, hyper-parameters, declared inputs and outputs) and weights.safetensors.
namespace bundle {

constexpr int kFormatVersion = 1;

// Loads and checks a bundle; BundleError names the faulty file.
std::shared_ptr<Architecture> load(const std::filesystem::path& folder);

// The named architecture over the weights, its hyper-parameters given as model.json's object
// (JSON text); every shape is checked. BundleError names modelJson for a fault of the
// description.
std::shared_ptr<Architecture> build(const std::string& architecture, const std::string& hyperparameters, WeightSet weights,
                                    const std::filesystem::path& modelJson);

// The hyper-parameters of a Whisper architecture as model.json stores them (JSON text).
std::string hyperparameters(const std::string& architecture, const WhisperDims& dims);

}  // namespace bundle

// The three bundles of a Whisper model folder, as the speech package names them.
struct WhisperBundleNames {
    static constexpr const char* kMel = "MelSpectrogram.mlmodelc";
    static constexpr const char* kEncoder = "AudioEncoder.mlmodelc";
    static constexpr const char* kDecoder = "TextDecoder.mlmodelc";
};

}  // namespace platform::runtime
