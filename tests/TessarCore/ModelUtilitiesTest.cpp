/*
 * Checks the helpers that find a model on disk, read tensor shapes from a model's description and
 * name compute units, together with the error path of a prediction and the default form of a load
 * call. The path tests build empty folders and one-byte files in temporary directories, since
 * lookup goes by names and existence rather than content. DescribedModel supplies a handwritten
 * description for the shape tests, and Loader records the calls it receives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/ML/MLModelError.h"
#include "TessarCore/ModelUtilities.h"
#include "tests/support/TestSupport.h"

using namespace tessar;
using namespace platform;
namespace fs = std::filesystem;
using sonavel::test::TempDir;

namespace {

// Parent folders are made first because std::ofstream does not create them. The temporary stream
// closes at the end of its statement, so the file is complete on return.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// Location of the model file within a .mlpackage folder; lookup returns this inner path, not the
// package folder.
const char* const inner = "Data/com.apple.CoreML/model.mlmodel";

class DescribedModel : public MLModel {
public:
    DescribedModel() {
        // The three inputs cover different lookups: a shape of {1, 448}, a feature that is not a
        // multi-array, and a multi-array without a constraint. Only the first has a shape to
        // report.
        d_.inputDescriptionsByName["input_ids"] = {
            "input_ids", MLFeatureType::multiArray, false,
            MLMultiArrayConstraint{{1, 448}, MLMultiArrayDataType::int32}};
        d_.inputDescriptionsByName["image"] = {"image", MLFeatureType::image, false, std::nullopt};
        d_.inputDescriptionsByName["free"] = {"free", MLFeatureType::multiArray, false, std::nullopt};
        d_.outputDescriptionsByName["logits"] = {
            "logits", MLFeatureType::multiArray, false,
            MLMultiArrayConstraint{{1, 1, 51865}, MLMultiArrayDataType::float16}};
    }
    const MLModelDescription& modelDescription() const override { return d_; }

protected:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider&,
                                               const MLPredictionOptions&) const override {
        // No prediction can succeed on this model.
        throw MLModelError(MLModelError::Code::generic, "prediction failed");
    }

private:
    MLModelDescription d_;
};

}  // namespace

TEST(DetectModelURL, CompiledWinsAndPackageIsTheFallback) {
    TempDir both, package, emptyPackage, empty;
    fs::create_directories(both / "Enc.mlmodelc");
    touch(both / "Enc.mlpackage" / inner);
    touch(package / "Enc.mlpackage" / inner);
    fs::create_directories(emptyPackage / "Enc.mlpackage");

    EXPECT_EQ(ModelUtilities::detectModelURL(both.path(), "Enc"), both / "Enc.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(package.path(), "Enc"),
              package.path() / "Enc.mlpackage" / inner);
    // A package lacking its inner file is passed over. The result is then the compiled path, which
    // does not exist here, so a returned path is no proof that a model is there.
    EXPECT_EQ(ModelUtilities::detectModelURL(emptyPackage.path(), "Enc"), emptyPackage / "Enc.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(empty.path(), "Enc"), empty / "Enc.mlmodelc");
    // The name may hold subfolders.
    fs::create_directories(empty / "sub" / "Dec.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(empty.path(), "sub/Dec"), empty / "sub/Dec.mlmodelc");
}

TEST(DetectModelURL, RecursiveFindsCompiledModelsDeepInTheTree) {
    TempDir tree;
    fs::create_directories(tree / "a" / "b" / "Enc.mlmodelc");
    fs::create_directories(tree / "c" / "Dec.mlpackage");
    EXPECT_EQ(ModelUtilities::detectModelURL(tree.path(), "Enc", true), tree / "a/b/Enc.mlmodelc");
    // Without the recursive flag the copy under a/b is not seen, and the default path in the root
    // comes back.
    EXPECT_EQ(ModelUtilities::detectModelURL(tree.path(), "Enc", false), tree / "Enc.mlmodelc");
    // The deep search considers compiled models only: c/Dec.mlpackage is ignored and the default
    // path is returned.
    EXPECT_EQ(ModelUtilities::detectModelURL(tree.path(), "Dec", true), tree / "Dec.mlmodelc");
    fs::create_directories(tree / "Enc.mlmodelc");
    // A match directly in the root wins over the deeper a/b/Enc.mlmodelc.
    EXPECT_EQ(ModelUtilities::detectModelURL(tree.path(), "Enc", true), tree / "Enc.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(tree / "missing", "Enc", true), tree / "missing/Enc.mlmodelc");
}

TEST(DetectModelURL, WithoutANameTakesAnyCompiledModelFirst) {
    TempDir dir;
    fs::create_directories(dir / "a.mlpackage");
    fs::create_directories(dir / "b.mlmodelc");
    EXPECT_EQ(ModelUtilities::detectModelURL(dir.path()), dir / "b.mlmodelc");
    fs::remove_all(dir / "b.mlmodelc");
    // For a nameless lookup the package's inner path is returned even though this package is
    // empty, whereas a lookup by name requires the inner file.
    EXPECT_EQ(ModelUtilities::detectModelURL(dir.path()), dir.path() / "a.mlpackage" / inner);
    fs::remove_all(dir / "a.mlpackage");
    fs::create_directories(dir / "c.MLMODELC");  // extensions compare exactly
    // Without a name there is no default path to build, so finding nothing gives nullopt.
    EXPECT_EQ(ModelUtilities::detectModelURL(dir.path()), std::nullopt);
    EXPECT_EQ(ModelUtilities::detectModelURL(dir / "missing"), std::nullopt);
}

TEST(ModelShapes, DimensionsOfNamedMultiArrayFeatures) {
    DescribedModel model;
    EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "input_ids", 1), 448);
    // For the shape {1, 448} the valid indexes are 0 and 1; index 2, one past the end, and -1 both
    // give nullopt instead of failing.
    EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "input_ids", 2), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "input_ids", -1), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputDimension(nullptr, "input_ids", 1), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "missing", 0), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputShape(&model, "image"), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelInputShape(&model, "free"), std::nullopt);
    EXPECT_EQ(ModelUtilities::getModelOutputDimension(&model, "logits", 2), 51865);
    // Inputs and outputs are looked up separately: input_ids exists, but only as an input.
    EXPECT_EQ(ModelUtilities::getModelOutputShape(&model, "input_ids"), std::nullopt);
}

TEST(AsyncPrediction, PassesTheModelsErrorOn) {
    DescribedModel model;
    MLDictionaryFeatureProvider input(std::map<std::string, MLFeatureValue>{
        {"input_ids", MLFeatureValue(MLMultiArray({1, 448}, MLMultiArrayDataType::int32))},
        {"image", MLFeatureValue::fromInt64(0)}});
    MLDictionaryFeatureProvider partial(std::map<std::string, MLFeatureValue>{});
    EXPECT_THROW(asyncPrediction(model, partial), MLModelError);
}

TEST(ComputeUnits, Names) {
    struct Case {
        int code;
        const char* description;
        const char* display;
    };
    // The casts pin the numeric value of each enumerator as well as its texts. 7 matches none of
    // them and so exercises the fallback names.
    for (const Case& c : {Case{0, "cpuOnly", "CPU"}, Case{1, "cpuAndGPU", "GPU"}, Case{2, "all", "All"},
                          Case{3, "cpuAndNeuralEngine", "Neural Engine"}, Case{7, "unknown", "Unknown"}}) {
        EXPECT_EQ(description(static_cast<MLComputeUnits>(c.code)), c.description);
        EXPECT_EQ(displayName(static_cast<MLComputeUnits>(c.code)), c.display);
    }
}

namespace {

// Overriding one loadModel overload hides the inherited ones by name, so the using declaration is
// needed to keep the shorter form callable on Loader itself.
class Loader : public MLModelLoading {
public:
    using MLModelLoading::loadModel;
    void loadModel(const fs::path& url, MLComputeUnits units, bool prewarm) override {
        calls.push_back({url, units, prewarm});
    }
    void unloadModel() override {}
    struct Call {
        fs::path url;
        MLComputeUnits units;
        bool prewarm;
    };
    std::vector<Call> calls;
};

}  // namespace

TEST(MLModelLoading, DefaultLoadDoesNotPrewarm) {
    Loader loader;
    // Calling through the interface shows that its two-argument form ends up in the three-argument
    // override with prewarm set to false.
    MLModelLoading& adopter = loader;
    adopter.loadModel("/m/Enc.mlmodelc", MLComputeUnits::cpuOnly);
    // ASSERT rather than EXPECT, because the lines after it index calls[0] and must not run on an
    // empty vector.
    ASSERT_EQ(loader.calls.size(), 1u);
    EXPECT_FALSE(loader.calls[0].prewarm);
    EXPECT_EQ(loader.calls[0].units, MLComputeUnits::cpuOnly);
}
