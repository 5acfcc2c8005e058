/*
 * Pins down how the array, shaped array and tensor types store, share and convert elements. Arrays
 * are built dense, with explicit strides, over foreign memory or over a pixel buffer, then written
 * through one interface and read back through another, often the raw pointer, to show where each
 * element lies. Bad shapes, strides and type codes are expected to throw, while misuse of element
 * access on a valid array is expected to end the process. Conversions are checked at the edges of
 * the narrower type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/MLShapedArray.h"
#include "Platform/ML/MLTensor.h"

using namespace platform;
using ::testing::ElementsAre;

TEST(MLMultiArray, DataTypeCodesAndSizes) {
    struct Case {
        MLMultiArrayDataType type;
        int code;
        std::size_t size;
    };
    // In each of these codes the low byte is the element's width in bits: 0x10 is 16 bits, so
    // float16 takes 2 bytes, and 0x08 is 8 bits, so int8 takes 1.
    for (const Case& c :
         {Case{MLMultiArrayDataType::float16, 0x10010, 2}, Case{MLMultiArrayDataType::float32, 0x10020, 4},
          Case{MLMultiArrayDataType::float64, 0x10040, 8}, Case{MLMultiArrayDataType::int32, 0x20020, 4},
          Case{MLMultiArrayDataType::int8, 0x20008, 1}}) {
        EXPECT_EQ(static_cast<int>(c.type), c.code);
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_TRUE(isValidDataType(c.code));
    }
    // Combines the high part of the float codes with the low byte of int8. It fits the pattern of
    // the codes above, yet no such type exists, so it must be refused.
    EXPECT_FALSE(isValidDataType(0x10008));
    EXPECT_FALSE(isValidDataType(0));
}

TEST(MLMultiArray, DenseArrayIsZeroedRowMajor) {
    for (auto type :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
          MLMultiArrayDataType::int32, MLMultiArrayDataType::int8}) {
        MLMultiArray a({2, 3, 4}, type);
        EXPECT_EQ(a.count(), 24);
        // Strides count elements, not bytes, so they are the same for the five types: 3 * 4 = 12,
        // then 4, then 1.
        EXPECT_THAT(a.strides(), ElementsAre(12, 4, 1));
        EXPECT_TRUE(a.isContiguous());
        const auto* bytes = static_cast<const unsigned char*>(a.dataPointer());
        // ASSERT stops at the first nonzero byte; for float64 the loop covers 24 * 8 = 192 of
        // them.
        for (std::size_t i = 0; i < 24 * elementSize(type); ++i) ASSERT_EQ(bytes[i], 0);
    }
}

TEST(MLMultiArray, RefusesBadShapesWithAnError) {
    EXPECT_THROW(MLMultiArray({}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    // The element count would be 2^80, which overflows 64 bits and has to be noticed while
    // multiplying.
    EXPECT_THROW(MLMultiArray({1LL << 40, 1LL << 40}, MLMultiArrayDataType::float32), MLModelError);
    // Here the count fits, but at 8 bytes each it asks for 2^53 bytes; that too must surface as
    // MLModelError.
    EXPECT_THROW(MLMultiArray({1LL << 50}, MLMultiArrayDataType::float64), MLModelError);
    EXPECT_THROW(MLMultiArray({2, 2}, static_cast<MLMultiArrayDataType>(0x12345)), MLModelError);
    // Strides need one entry for each dimension, and the next line shows that none may be
    // negative.
    EXPECT_THROW(MLMultiArray({2, 2}, MLMultiArrayDataType::float32, {2}), MLModelError);
    EXPECT_THROW(MLMultiArray({2, 2}, MLMultiArrayDataType::float32, {2, -1}), MLModelError);
}

TEST(MLMultiArray, ZeroSizedDimensionHasNoElements) {
    MLMultiArray a({3, 0}, MLMultiArrayDataType::float32);
    EXPECT_EQ(a.count(), 0);
    // The pointer is non-null even with nothing to point at, so null is no test for an empty
    // array.
    EXPECT_NE(a.dataPointer(), nullptr);
    EXPECT_TRUE(a.toVector<float>().empty());
}

TEST(MLMultiArray, CopiesShareElements) {
    MLMultiArray a({2, 2}, MLMultiArrayDataType::float32);
    MLMultiArray b = a;
    b.setScalar({1, 1}, 7.5);
    EXPECT_EQ(a.scalar({1, 1}), 7.5);
    EXPECT_TRUE(a.sharesStorage(b));
    // contiguousCopy detaches even when the source is already dense, whereas plain copying shares
    // the storage.
    MLMultiArray c = a.contiguousCopy();
    c.setScalar({1, 1}, 1);
    EXPECT_EQ(a.scalar({1, 1}), 7.5);
    EXPECT_FALSE(a.sharesStorage(c));
}

TEST(MLMultiArray, StridedArrayReadsAndWritesThroughItsStrides) {
    // Rows of 3 padded to 8 elements.
    MLMultiArray a({2, 3}, MLMultiArrayDataType::int32, {8, 1});
    EXPECT_FALSE(a.isContiguous());
    const std::vector<std::int32_t> values{1, 2, 3, 4, 5, 6};
    a.assignElements(values.data(), MLMultiArrayDataType::int32);
    // An element lies at row * 8 + column, so {1, 0} is at 8 and {1, 2} at 10, while indexes 3 to
    // 7 are padding.
    const auto* raw = a.data<std::int32_t>();
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[2], 3);
    EXPECT_EQ(raw[3], 0);  // padding untouched
    EXPECT_EQ(raw[8], 4);
    EXPECT_EQ(raw[10], 6);
    EXPECT_THAT(a.toVector<std::int32_t>(), ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_THAT(a.toVector<float>(), ElementsAre(1.f, 2.f, 3.f, 4.f, 5.f, 6.f));
    MLMultiArray dense = a.contiguousCopy();
    EXPECT_TRUE(dense.isContiguous());
    EXPECT_THAT(dense.strides(), ElementsAre(3, 1));
    EXPECT_THAT(dense.toVector<std::int32_t>(), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(MLMultiArray, ConversionsBetweenElementTypes) {
    MLMultiArray h({4}, MLMultiArrayDataType::float16);
    // 65504 is the largest finite 16-bit float and must survive exactly. One third has no exact
    // form there: neighbouring values are 2^-12 apart at that size, so the error stays well under
    // the 1e-3 allowed below.
    const std::vector<float> in{0.5f, -2.0f, 65504.0f, 1.0f / 3.0f};
    h.assignElements(in.data(), MLMultiArrayDataType::float32);
    auto out = h.toVector<float>();
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(out[2], 65504.0f);
    EXPECT_NEAR(out[3], 1.0f / 3.0f, 1e-3);
    EXPECT_NE(out[3], 1.0f / 3.0f);  // really stored in 16 bits

    // Out-of-range values saturate instead of being undefined.
    MLMultiArray i8({3}, MLMultiArrayDataType::int8);
    // The last value shows that fractions are cut toward zero: -7.9 gives -7, not -8.
    const std::vector<double> big{300.0, -300.0, -7.9};
    i8.assignElements(big.data(), MLMultiArrayDataType::float64);
    EXPECT_THAT(i8.toVector<std::int32_t>(), ElementsAre(127, -128, -7));
}

TEST(MLMultiArray, WrapsForeignMemoryWithoutCopying) {
    auto owner = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
    // With strides {1, 3}, element {r, c} lies at r + 3 * c, so row 0 reads indexes 0 and 3, which
    // hold 1 and 4.
    MLMultiArray a(owner, owner->data(), {3, 2}, MLMultiArrayDataType::float32, {1, 3});  // column-major view
    EXPECT_THAT(a.toVector<float>(), ElementsAre(1, 4, 2, 5, 3, 6));
    a.setScalar({0, 1}, 40);
    EXPECT_EQ((*owner)[3], 40);
    EXPECT_THROW(MLMultiArray(owner, nullptr, {1}, MLMultiArrayDataType::float32, {1}), MLModelError);
}

TEST(MLMultiArray, OverAPaddedPixelBufferFollowsItsRows) {
    // Rows of 3 elements need 6 bytes but take 16, which is 8 elements. Shape {2, 2, 3} spreads
    // the 4 rows over two groups of two, hence strides of 2 * 8 = 16, 8 and 1.
    auto buffer = PixelBuffer::create(3, 4, PixelBuffer::oneComponent16Half, 16);
    ASSERT_TRUE(buffer);
    MLMultiArray a(*buffer, {2, 2, 3});
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::float16);
    EXPECT_THAT(a.strides(), ElementsAre(16, 8, 1));
    EXPECT_EQ(a.dataPointer(), buffer->baseAddress());
    a.setScalar({1, 1, 2}, 3);
    EXPECT_EQ(static_cast<float>(static_cast<Float16*>(buffer->baseAddress())[3 * 8 + 2]), 3.0f);
    // The shape must account for the whole buffer: {2, 3} covers just 2 of its 4 rows.
    EXPECT_THROW(MLMultiArray(*buffer, {2, 3}), MLModelError);
    EXPECT_FALSE(PixelBuffer::create(3, 4, PixelBuffer::oneComponent16Half, 4));  // row does not fit
    EXPECT_FALSE(PixelBuffer::create(0, 4, PixelBuffer::oneComponent16Half));
    EXPECT_FALSE(PixelBuffer::create(3, 4, 0x12345678));
}

TEST(MLMultiArray, ElementAccessIsChecked) {
    MLMultiArray a({2, 3}, MLMultiArrayDataType::float32);
    // EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
    // itself goes on.
    EXPECT_DEATH(a.scalar({2, 0}), "out of range");
    EXPECT_DEATH(a.scalar({0}), "number of dimensions");
    EXPECT_DEATH(a.data<std::int32_t>(), "element type");
}

TEST(MLShapedArray, RoundTripsThroughMultiArray) {
    MLShapedArray<Float16> s(std::vector<Float16>{Float16(1), Float16(-2), Float16(0.5), Float16(4)},
                             {1, 2, 2});
    MLMultiArray a(s);
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::float16);
    EXPECT_THAT(a.shape(), ElementsAre(1, 2, 2));
    MLShapedArray<Float16> back(a);
    EXPECT_EQ(back, s);
    // Construction demands the exact element type; converting is the explicit way to change it.
    EXPECT_THROW(MLShapedArray<float>{a}, MLModelError);
    auto converted = MLShapedArray<float>::converting(a);
    EXPECT_THAT(converted.scalars(), ElementsAre(1.f, -2.f, 0.5f, 4.f));
}

TEST(MLTensor, ReadsBackAndCasts) {
    MLTensor t(std::vector<std::int64_t>{2, 2}, std::vector<std::int32_t>{-3, 0, 7, 100000});
    EXPECT_EQ(t.scalarType(), MLTensorScalarType::int32);
    EXPECT_EQ(t.scalarCount(), 4);
    EXPECT_THAT(t.shapedArray<std::int32_t>().scalars(), ElementsAre(-3, 0, 7, 100000));
    auto f = t.cast(MLTensorScalarType::float32);
    EXPECT_THAT(f.shapedArray<float>().scalars(), ElementsAre(-3.f, 0.f, 7.f, 100000.f));
    auto small = t.cast(MLTensorScalarType::int8);
    // Casting to a narrower integer saturates, so 100000 becomes 127 instead of wrapping.
    EXPECT_THAT(small.shapedArray<std::int8_t>().scalars(), ElementsAre(-3, 0, 7, 127));
    EXPECT_DEATH(t.shapedArray<float>(), "another scalar type");

    // With strides {1, 2}, element {0, 1} lies at offset 2 in memory but second in row-major
    // order. The tensor must follow the strides, and it also narrows float64 to float32.
    MLMultiArray strided({2, 2}, MLMultiArrayDataType::float64, {1, 2});
    strided.setScalar({0, 1}, 2.5);
    MLTensor fromArray(strided);
    EXPECT_EQ(fromArray.scalarType(), MLTensorScalarType::float32);
    EXPECT_THAT(fromArray.shapedArray<float>().scalars(), ElementsAre(0.f, 2.5f, 0.f, 0.f));
}
