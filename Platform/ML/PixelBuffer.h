#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// A two-dimensional image buffer, rows possibly padded. Copies share the pixels.
// Only one-component formats are known; the one the model code uses is half floats.
class PixelBuffer {
public:
    // One 16-bit float per pixel ("L00h").
    static constexpr std::uint32_t oneComponent16Half = 0x4C303068;
    // One 32-bit float per pixel ("L00f").
    static constexpr std::uint32_t oneComponent32Float = 0x4C303066;

    // A zero-filled buffer, or nothing for a zero or overflowing size or an unknown format.
    // A bytesPerRow of 0 lets the buffer choose (rows not padded); a given one must hold a row
    // and be a multiple of the pixel size.
    static std::optional<PixelBuffer> create(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
                                             std::size_t bytesPerRow = 0);

    static std::size_t bytesPerPixel(std::uint32_t pixelFormat);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    std::uint32_t pixelFormat() const { return pixelFormat_; }
    void* baseAddress() const { return storage_.get(); }
    const std::shared_ptr<std::byte>& storage() const { return storage_; }

private:
    PixelBuffer() = default;

    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t bytesPerRow_ = 0;
    std::uint32_t pixelFormat_ = 0;
    std::shared_ptr<std::byte> storage_;
};

}  // namespace platform
