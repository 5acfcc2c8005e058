#pragma once

#include <cstddef>

// Element-wise ops in place: plain loops, with AVX2 kernels for the transcendental ones.
namespace platform::runtime::ops {

// Exact (erf) GELU in place.
void gelu(float* x, size_t n);

// Softmax of one row in place.
void softmax(float* x, size_t n);

// out[i] = exp(x[i]) for a row.
void expInPlace(float* x, size_t n);

// y += x.
void addInPlace(float* y, const float* x, size_t n);

void leakyRelu(float* x, size_t n, float slope);
void absInPlace(float* x, size_t n);

}  // namespace platform::runtime::ops
