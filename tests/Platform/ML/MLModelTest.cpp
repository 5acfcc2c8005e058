/*
 * Exercises the model interface through a small in-process subclass that multiplies an array by a
 * factor. Inputs go in as a dictionary of named feature values, the base class passes them to the
 * subclass's predict override, and the result comes back as a provider holding "y". The subclass
 * counts its calls, which separates a request refused beforehand from one that reached the model.
 * The remaining tests cover feature values, name lookup, calls from four threads on one instance,
 * and the error of a load from a path that does not exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"

using namespace platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A model double: "y" = "x" * "scale" (scale optional, default 2), over float32 arrays of [1, n].
class ScaleModel : public MLModel {
public:
    explicit ScaleModel(MLModelConfiguration configuration = {}) : MLModel(configuration) {
        description_.inputDescriptionsByName["x"] = {
            "x", MLFeatureType::multiArray, false,
            MLMultiArrayConstraint{{1, 4}, MLMultiArrayDataType::float32}};
        description_.inputDescriptionsByName["scale"] = {"scale", MLFeatureType::double_, true, std::nullopt};
        description_.outputDescriptionsByName["y"] = {
            "y", MLFeatureType::multiArray, false,
            MLMultiArrayConstraint{{1, 4}, MLMultiArrayDataType::float32}};
    }

    const MLModelDescription& modelDescription() const override { return description_; }

    // Mutable because predict is const, and atomic because PredictionsRunConcurrently enters
    // predict from four threads on one instance.
    mutable std::atomic<int> predictions{0};

protected:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input,
                                               const MLPredictionOptions&) const override {
        predictions++;
        // Dereferenced without a check: predict relies on prediction having refused an input whose
        // "x" is missing or is not an array.
        MLMultiArray x = *input.featureValue("x")->multiArrayValue();
        auto scale = input.featureValue("scale");
        const double factor = scale ? scale->doubleValue() : 2.0;
        MLMultiArray y(x.shape(), MLMultiArrayDataType::float32);
        // toVector returns its own vector, so scaling it in place leaves the caller's array
        // unchanged.
        auto in = x.toVector<float>();
        for (auto& v : in) v = static_cast<float>(v * factor);
        y.assignElements(in.data(), MLMultiArrayDataType::float32);
        return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLMultiArray>{{"y", y}});
    }

private:
    MLModelDescription description_;
};

// Gives a [1, n] array, the shape ScaleModel declares when n is 4. The elements are written into
// the array's own storage, so the by-value vector may go away on return.
MLMultiArray row(std::vector<float> values) {
    MLMultiArray a({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::float32);
    a.assignElements(values.data(), MLMultiArrayDataType::float32);
    return a;
}

}  // namespace

TEST(MLFeatureValue, KindsAndCodes) {
    EXPECT_EQ(static_cast<int>(MLFeatureType::multiArray), 5);
    EXPECT_EQ(static_cast<int>(MLFeatureType::image), 4);
    MLMultiArray a = row({1, 2});
    MLFeatureValue v(a);
    EXPECT_EQ(v.type(), MLFeatureType::multiArray);
    EXPECT_TRUE(v.multiArrayValue()->sharesStorage(a));  // the array itself
    EXPECT_EQ(MLFeatureValue::fromInt64(3).type(), MLFeatureType::int64);
    EXPECT_FALSE(MLFeatureValue::fromInt64(3).multiArrayValue());
    EXPECT_EQ(MLFeatureValue::fromString("s").stringValue(), "s");
    // Asking a value for a kind it does not hold gives an empty result, here 0, instead of an
    // error.
    EXPECT_EQ(MLFeatureValue::fromString("s").int64Value(), 0);
    EXPECT_EQ(MLFeatureValue().type(), MLFeatureType::invalid);
}

TEST(MLDictionaryFeatureProvider, NamesAndExactLookup) {
    MLDictionaryFeatureProvider p(
        std::map<std::string, MLMultiArray>{{"logits", row({1})}, {"key_cache", row({2})}});
    // Names come out sorted: "key_cache" precedes "logits" although it is listed second.
    EXPECT_THAT(p.featureNames(), ElementsAre("key_cache", "logits"));
    EXPECT_TRUE(p.featureValue("logits"));
    EXPECT_FALSE(p.featureValue("Logits"));
    EXPECT_FALSE(p.featureValue("missing"));
}

TEST(MLModel, ADoubleStandsBehindTheInterface) {
    auto model = std::make_shared<ScaleModel>(MLModelConfiguration{MLComputeUnits::cpuOnly});
    std::shared_ptr<const MLModel> asModel = model;
    EXPECT_EQ(asModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
    const auto& x = asModel->modelDescription().inputDescriptionsByName.at("x");
    EXPECT_EQ(x.type, MLFeatureType::multiArray);
    EXPECT_THAT(x.multiArrayConstraint->shape, ElementsAre(1, 4));

    MLDictionaryFeatureProvider in(std::map<std::string, MLMultiArray>{{"x", row({1, 2, 3, 4})}});
    auto out = asModel->prediction(in);
    EXPECT_THAT(out->featureValue("y")->multiArrayValue()->toVector<float>(), ElementsAre(2, 4, 6, 8));

    // The optional "scale" replaces the default factor of 2, so each 1 becomes 0.5.
    MLDictionaryFeatureProvider scaled(std::map<std::string, MLFeatureValue>{
        {"x", MLFeatureValue(row({1, 1, 1, 1}))}, {"scale", MLFeatureValue::fromDouble(0.5)}});
    EXPECT_THAT(asModel->prediction(scaled)->featureValue("y")->multiArrayValue()->toVector<float>(),
                ElementsAre(0.5, 0.5, 0.5, 0.5));
}

TEST(MLModel, InputsAreCheckedBeforeTheModelRuns) {
    ScaleModel model;
    MLDictionaryFeatureProvider empty;
    try {
        model.prediction(empty);
        FAIL() << "expected an error";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::featureType);
        EXPECT_THAT(e.what(), HasSubstr("\"x\""));
    }
    // Here "x" is present but holds an integer, so the check has to look at the kind as well as
    // the name.
    MLDictionaryFeatureProvider wrongKind(
        std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue::fromInt64(1)}});
    EXPECT_THROW(model.prediction(wrongKind), MLModelError);
    // Still zero after both refused calls, so neither of them got as far as predict.
    EXPECT_EQ(model.predictions.load(), 0);

    EXPECT_THROW(model.makeState(), MLModelError);
}

TEST(MLModel, PredictionsRunConcurrently) {
    ScaleModel model;
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The captures
        // by reference stay valid because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // No two calls share a value, so a result mixed up between threads would show. The
                // largest is 3 * 100 + 49 = 349, and its double, 698, is exact in float32.
                const float v = static_cast<float>(t * 100 + i);
                MLDictionaryFeatureProvider in(std::map<std::string, MLMultiArray>{{"x", row({v, v, v, v})}});
                auto y = model.prediction(in)->featureValue("y")->multiArrayValue()->toVector<float>();
                if (y[3] == 2 * v) correct++;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 50 predictions.
    EXPECT_EQ(correct.load(), 200);
}

TEST(MLModel, LoadingWithoutARuntimeIsAClearError) {
    try {
        MLModel::load("/nonexistent/AudioEncoder.mlmodelc");
        FAIL() << "expected an error";
    } catch (const MLModelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("AudioEncoder.mlmodelc"));
    }
}
