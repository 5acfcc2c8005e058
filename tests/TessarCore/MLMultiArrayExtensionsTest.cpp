/*
 * Tests the helpers that create, address, fill and read multi-dimensional arrays, mostly of
 * Float16 elements. Arrays are built with makeMultiArray or laid over a pixel buffer, changed
 * through fill or fillLastDimension, and read back as plain vectors. Refusal takes several forms:
 * a start value of the wrong type is ignored, bad shapes and ranges throw, and broken
 * preconditions end the process, which EXPECT_DEATH checks in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ML/MLModelError.h"
#include "TessarCore/MLMultiArrayExtensions.h"

using namespace platform;
using namespace tessar;
using ::testing::Each;
using ::testing::ElementsAre;

namespace {

// Gives the elements in logical order without row padding, so padded and dense arrays can be
// compared with the same lists.
std::vector<float> asFloats(const MLMultiArray& a) {
    return a.toVector<float>();
}

}  // namespace

TEST(MakeMultiArray, Float16StartsAtTheValueOverAPixelBuffer) {
    auto a = makeMultiArray({1, 1, 448}, MLMultiArrayDataType::float16, Float16(-10000));
    ASSERT_TRUE(a.pixelBuffer());
    EXPECT_EQ(a.pixelBuffer()->width(), 448u);
    EXPECT_EQ(a.pixelBuffer()->height(), 1u);
    EXPECT_EQ(a.pixelBuffer()->pixelFormat(), 0x4C303068u);
    EXPECT_THAT(asFloats(a), Each(-10000.0f));
    EXPECT_EQ(a.count(), 448);

    // The last dimension becomes the buffer's width and the others its height, so {2, 3} is 3 wide
    // and 2 high, and {1, 1, 448} above is one row.
    auto b = makeMultiArray({2, 3}, MLMultiArrayDataType::float16, Float16(1.5));
    EXPECT_EQ(b.pixelBuffer()->width(), 3u);
    EXPECT_EQ(b.pixelBuffer()->height(), 2u);
    EXPECT_THAT(asFloats(b), ElementsAre(1.5, 1.5, 1.5, 1.5, 1.5, 1.5));

    // A value of another type sets nothing.
    auto c = makeMultiArray({4}, MLMultiArrayDataType::float16, 3.0f);
    EXPECT_THAT(asFloats(c), Each(0.0f));
}

TEST(MakeMultiArray, EmptyFloat16ShapeHasNoPixelBuffer) {
    // An empty shape has no last dimension to take a width from. The helper returns nothing, and
    // makeMultiArray turns that into an exception.
    EXPECT_FALSE(pixelBuffer({}));
    try {
        makeMultiArray({}, MLMultiArrayDataType::float16, Float16(1));
        FAIL();
    } catch (const MLMultiArrayCreationError& e) {
        EXPECT_EQ(e, MLMultiArrayCreationError::pixelBufferFailed());
        EXPECT_STREQ(e.what(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
}

TEST(MakeMultiArray, OtherTypesFillOnlyWithTheExactElementType) {
    EXPECT_THAT(asFloats(makeMultiArray({2, 2}, MLMultiArrayDataType::float32, 0.25f)), Each(0.25f));
    EXPECT_THAT(asFloats(makeMultiArray({3}, MLMultiArrayDataType::float64, 2.5)), Each(2.5f));
    EXPECT_THAT(makeMultiArray({3}, MLMultiArrayDataType::int32, std::int32_t{-7}).toVector<std::int32_t>(),
                Each(-7));
    EXPECT_THAT(makeMultiArray({5}, MLMultiArrayDataType::int8, std::int8_t{-2}).toVector<std::int32_t>(),
                Each(-2));
    // Mismatched pairs start zeroed: an int32 5 for float32, a 64-bit integer for int32.
    EXPECT_THAT(asFloats(makeMultiArray({3}, MLMultiArrayDataType::float32, std::int32_t{5})), Each(0.0f));
    EXPECT_THAT(makeMultiArray({3}, MLMultiArrayDataType::int32, std::int64_t{5}).toVector<std::int32_t>(),
                Each(0));
    EXPECT_THROW(makeMultiArray({-1}, MLMultiArrayDataType::float32, 1.0f), MLModelError);
}

TEST(MultiArrayFrom, IntegersIntoTheLastDimension) {
    auto a = multiArrayFrom({7, 8, 9}, 2);
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::int32);
    EXPECT_THAT(a.shape(), ElementsAre(1, 3));
    EXPECT_THAT(a.toVector<std::int32_t>(), ElementsAre(7, 8, 9));
    // The second argument is the number of dimensions: the values fill the last one and those
    // before it are 1.
    EXPECT_THAT(multiArrayFrom({1, 2, 3}, 3).shape(), ElementsAre(1, 1, 3));
    EXPECT_DEATH(multiArrayFrom({1}, 0), "dimension");
    // 2^40 doesn't fit the int32 elements, and the call stops instead of cutting the value down.
    EXPECT_DEATH(multiArrayFrom({1LL << 40}, 1), "32 bits");
}

TEST(LinearOffset, UsesTheShorterOfIndexAndStrides) {
    MLMultiArray a({2, 3, 4}, MLMultiArrayDataType::float32, {100, 10, 1});
    // 0*100 + 2*10 + 5*1 = 25. The 5 lies outside the last dimension of 4, so the function does
    // the sum without checking bounds.
    EXPECT_EQ(linearOffset(a, {0, 2, 5}, std::vector<std::int64_t>{100, 10, 1}), 25);
    // The fourth index has no stride to pair with and is left out, so the result stays 25.
    EXPECT_EQ(linearOffset(a, {0, 2, 5, 7}, std::vector<std::int64_t>{100, 10, 1}), 25);
    EXPECT_EQ(linearOffset(a, {1, 2, 3}), 123);  // the array's own strides
    EXPECT_EQ(linearOffset(a, {1}), 100);
}

TEST(Fill, WritesOnlyPositionsInsideTheArray) {
    auto a = makeMultiArray({1, 1, 10}, MLMultiArrayDataType::float16, Float16(0));
    // Only the first position is valid. The others are below zero, one past the end, and short of
    // an index, and each is skipped without an error.
    fill(a, {{0, 0, 3}, {0, 0, -1}, {0, 0, 10}, {0, 3}}, Float16(-1));
    std::vector<float> expected(10, 0.0f);
    expected[3] = -1;
    EXPECT_EQ(asFloats(a), expected);
}

TEST(Fill, AddressesStridedArraysThroughTheirStrides) {
    // Three rows of four elements, each row padded to eight.
    auto buffer = PixelBuffer::create(4, 3, PixelBuffer::oneComponent16Half, 16);
    MLMultiArray a(*buffer, {3, 4});
    fill(a, {{1, 2}, {2, 3}, {2, 4}}, Float16(5));
    const auto* raw = static_cast<const Float16*>(buffer->baseAddress());
    EXPECT_EQ(static_cast<float>(raw[1 * 8 + 2]), 5.0f);
    EXPECT_EQ(static_cast<float>(raw[2 * 8 + 3]), 5.0f);
    EXPECT_EQ(static_cast<float>(raw[2 * 8 + 4]), 0.0f);  // padding, not element [2, 4]
    EXPECT_THAT(asFloats(a), ElementsAre(0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 5));
    EXPECT_EQ(linearOffset(a, {2, 3}), 19);
    // Unlike the start value of makeMultiArray, a value of the wrong type is not ignored here.
    EXPECT_DEATH(fill(a, {{0, 0}}, 1.0f), "element type");
}

TEST(FillLastDimension, WritesTheRangeAndRefusesOthers) {
    auto a = makeMultiArray({1, 1, 6}, MLMultiArrayDataType::float16, Float16(0));
    // The end is exclusive, so 2 to 2 is an empty range that is allowed and writes nothing, while
    // 4 to 6 below writes elements 4 and 5.
    fillLastDimension(a, 2, 2, Float16(9));
    EXPECT_THAT(asFloats(a), Each(0.0f));
    fillLastDimension(a, 4, 6, -float16Infinity);
    auto v = asFloats(a);
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_TRUE(std::isinf(v[4]) && v[4] < 0);
    EXPECT_TRUE(std::isinf(v[5]) && v[5] < 0);
    // An end past the size, a negative start and a reversed range are each refused before the
    // first write.
    EXPECT_THROW(fillLastDimension(a, 5, 7, Float16(1)), std::out_of_range);
    EXPECT_THROW(fillLastDimension(a, -1, 2, Float16(1)), std::out_of_range);
    EXPECT_THROW(fillLastDimension(a, 3, 2, Float16(1)), std::out_of_range);
    EXPECT_EQ(asFloats(a)[0], 0.0f);  // nothing written by a refused range
    auto wrong = makeMultiArray({1, 2, 5}, MLMultiArrayDataType::float16, Float16(0));
    // The range is empty and would be fine by itself; the middle dimension of 2 is what breaks the
    // required shape.
    EXPECT_DEATH(fillLastDimension(wrong, 0, 0, Float16(1)), "\\[1, 1, n\\]");
}

TEST(TensorReadOut, IntsFloatsAndArrays) {
    MLTensor ints(std::vector<std::int64_t>{3}, std::vector<std::int32_t>{-3, 0, 50257});
    EXPECT_THAT(toIntArray(ints), ElementsAre(-3, 0, 50257));
    EXPECT_THAT(toFloatArray(ints), ElementsAre(-3.0f, 0.0f, 50257.0f));
    EXPECT_TRUE(toIntArray(MLTensor(std::vector<std::int64_t>{0}, std::vector<std::int32_t>{})).empty());

    // Both values are exact in half precision, so they can be compared without a tolerance.
    MLTensor halves(std::vector<std::int64_t>{1, 2}, std::vector<Float16>{Float16(0.5), Float16(-2)});
    EXPECT_THAT(toFloatArray(halves), ElementsAre(0.5f, -2.0f));
    auto array = toMLMultiArray(halves);
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float16);
    EXPECT_THAT(array.shape(), ElementsAre(1, 2));
    EXPECT_THAT(asFloats(array), ElementsAre(0.5f, -2.0f));

    MLTensor bytes(std::vector<std::int64_t>{1}, std::vector<std::int8_t>{1});
    // Int8 can be stored in a tensor but not read out by these helpers, and the message names the
    // type.
    EXPECT_DEATH(toFloatArray(bytes), "Unsupported scalar type: Int8");
    EXPECT_DEATH(toMLMultiArray(bytes), "Unsupported scalar type: Int8");
}

TEST(Float16Types, Codes) {
    EXPECT_EQ(Float16Types::multiArrayDataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(Float16Types::bnnsDataType, 0x10010);
}
