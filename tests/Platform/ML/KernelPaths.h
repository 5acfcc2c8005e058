#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Platform/ML/Runtime/Ops/Kernels.h"

namespace platform::runtime::test {

// Tests that run on every kernel path of the runtime, from one table (kernels::kAllPaths):
// each instance makes its path the active one for the test and restores the previous one
// after. Paths this processor cannot run are skipped by design, and the skip says why.
class OnEachKernelPath : public ::testing::TestWithParam<kernels::Path> {
protected:
    void SetUp() override {
        if (!kernels::runnable(GetParam()))
            GTEST_SKIP() << "the " << kernels::name(GetParam()) << " path is skipped by design on this processor: "
                         << kernels::whyNot(GetParam());
        saved_ = kernels::active();
        kernels::setActive(GetParam());
        set_ = true;
    }
    void TearDown() override {
        if (set_) kernels::setActive(saved_);
    }
    kernels::Path path() const { return GetParam(); }

private:
    kernels::Path saved_ = kernels::Path::Plain;
    bool set_ = false;
};

inline std::string kernelPathName(const ::testing::TestParamInfo<kernels::Path>& info) {
    std::string n = kernels::name(info.param);
    for (auto& c : n)
        if (c == '-') c = '_';
    return n;
}

}  // namespace platform::runtime::test

// One instantiation per test file: INSTANTIATE_ON_EACH_KERNEL_PATH(Fixture) for a fixture
// derived from OnEachKernelPath.
#define INSTANTIATE_ON_EACH_KERNEL_PATH(Fixture)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Paths, Fixture, ::testing::ValuesIn(::platform::runtime::kernels::kAllPaths), \
                             ::platform::runtime::test::kernelPathName)
