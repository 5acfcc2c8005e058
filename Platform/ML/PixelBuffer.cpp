/*
 * Allocates zero-filled, 64-byte aligned pixel memory and wraps it in a buffer whose copies share
 * it. The sizes are checked before the allocation, and a refused size or failed allocation comes
 * back as an empty optional, not an exception.
 */
#include "Platform/ML/PixelBuffer.h"

#include <cstring>
#include <new>

namespace platform {

std::size_t PixelBuffer::bytesPerPixel(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case oneComponent16Half:
            return 2;
        case oneComponent32Float:
            return 4;
        default:
            return 0;
    }
}

std::optional<PixelBuffer> PixelBuffer::create(std::size_t width, std::size_t height,
                                               std::uint32_t pixelFormat, std::size_t bytesPerRow) {
    // A pixel size of 0 marks an unknown format.
    const std::size_t pixelSize = bytesPerPixel(pixelFormat);
    if (pixelSize == 0 || width == 0 || height == 0) return std::nullopt;
    std::size_t rowBytes = 0;
    if (__builtin_mul_overflow(width, pixelSize, &rowBytes)) return std::nullopt;
    if (bytesPerRow == 0) {
        // For 100 half-float pixels a row needs 200 bytes: 256 is accepted, 198 is too short and
        // 255 would split a pixel.
        bytesPerRow = rowBytes;
    } else if (bytesPerRow < rowBytes || bytesPerRow % pixelSize != 0) {
        return std::nullopt;
    }
    std::size_t total = 0;
    if (__builtin_mul_overflow(bytesPerRow, height, &total)) return std::nullopt;

    constexpr std::align_val_t alignment{64};
    std::byte* memory = nullptr;
    try {
        memory = static_cast<std::byte*>(::operator new(total, alignment));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::memset(memory, 0, total);
    PixelBuffer buffer;
    // The deleter must pass the same alignment as the allocation, so a plain delete would not do.
    buffer.storage_ =
        std::shared_ptr<std::byte>(memory, [](std::byte* p) { ::operator delete(p, alignment); });
    buffer.width_ = width;
    buffer.height_ = height;
    buffer.bytesPerRow_ = bytesPerRow;
    buffer.pixelFormat_ = pixelFormat;
    return buffer;
}

}  // namespace platform
