#pragma once

#include "Platform/ML/MLComputeUnits.h"

namespace platform {

// Options for loading a model.
struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
};

// Options for one prediction; none change the result here.
struct MLPredictionOptions {};

}  // namespace platform
