/*
 * Reads and writes safetensors files: an 8-byte header length, a JSON header describing each
 * tensor, then the tensors' bytes. Reading checks the whole header first, including each tensor's
 * type, shape, offsets and overlap with others, and only then allocates weights and fills them in
 * file order. Writing lays the tensors end to end in the order given, so header offsets and data
 * must come from the same sequence. Failures are thrown as BundleError with the file's path.
 */
#include "Platform/ML/Runtime/Bundle/Safetensors.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONNesting.h"

namespace platform::runtime::safetensors {
namespace {

constexpr uint64_t kMaxHeader = 100ull << 20;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
    throw BundleError("Invalid weights file " + file.string() + ": " + what);
}

struct Entry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t begin = 0, end = 0;
};

// 0 stands for a type that read does not support; its caller turns that into an error.
size_t fileDtypeSize(const std::string& dtype) {
    if (dtype == "F16" || dtype == "BF16") return 2;
    if (dtype == "F32") return 4;
    return 0;
}

}  // namespace

std::map<std::string, Weight> read(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) fail(file, "cannot be read (" + ec.message() + ")");
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot be opened");
    if (size < 8) fail(file, "shorter than its 8-byte header length");
    unsigned char lenBytes[8];
    in.read(reinterpret_cast<char*>(lenBytes), 8);
    uint64_t headerLen = 0;
    // The length is stored least significant byte first, so the loop starts at the last byte.
    // Bytes 10 01 00 00 00 00 00 00 (hex) give 0x0110 = 272 on a host of either byte order.
    for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | lenBytes[i];
    // The size was found to be at least 8 above, so size - 8 cannot wrap. Passing this test also
    // keeps dataLen from wrapping below.
    if (headerLen > kMaxHeader || headerLen > size - 8) fail(file, "header length " + std::to_string(headerLen) + " exceeds the file");
    std::string header(static_cast<size_t>(headerLen), '\0');
    in.read(header.data(), static_cast<std::streamsize>(headerLen));
    if (!in) fail(file, "header cannot be read");
    const uint64_t dataStart = 8 + headerLen;
    const uint64_t dataLen = size - dataStart;

    // A header may be 100 MB, and parsed each level of nesting costs memory: one of brackets took
    // gigabytes before it failed. No header of tensors nests deeper than a few levels.
    if (platform::json::nestingDepth(header, platform::json::kMaxNesting) > platform::json::kMaxNesting)
        fail(file, "header is nested deeper than " + std::to_string(platform::json::kMaxNesting) + " levels");
    nlohmann::json json = nlohmann::json::parse(header, nullptr, false);
    if (json.is_discarded() || !json.is_object()) fail(file, "header is not a JSON object");

    std::vector<Entry> entries;
    for (auto it = json.begin(); it != json.end(); ++it) {
        // This key holds notes about the file, not a tensor, so it has no dtype or offsets to
        // check.
        if (it.key() == "__metadata__") continue;
        const auto& v = it.value();
        Entry e;
        e.name = it.key();
        if (!v.is_object() || !v.contains("dtype") || !v["dtype"].is_string() || !v.contains("shape") ||
            !v["shape"].is_array() || !v.contains("data_offsets") || !v["data_offsets"].is_array() ||
            v["data_offsets"].size() != 2)
            fail(file, "tensor '" + e.name + "' has a malformed header entry");
        e.dtype = v["dtype"].get<std::string>();
        const size_t esize = fileDtypeSize(e.dtype);
        if (esize == 0) fail(file, "tensor '" + e.name + "' has unsupported dtype " + e.dtype);
        uint64_t count = 1;
        for (const auto& d : v["shape"]) {
            if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0))
                fail(file, "tensor '" + e.name + "' has an invalid shape");
            const uint64_t dim = d.get<uint64_t>();
            // Keeps count * dim * 8 within 64 bits, so the later product count * esize, with an
            // element size of at most 4, cannot wrap and match a small byte range by accident. A
            // dimension of 0 skips the division and makes the count 0.
            if (dim > (1ull << 40) || (dim && count > std::numeric_limits<uint64_t>::max() / dim / 8))
                fail(file, "tensor '" + e.name + "' has an invalid shape");
            count *= dim;
            e.shape.push_back(static_cast<int64_t>(dim));
        }
        const auto& off = v["data_offsets"];
        if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
            fail(file, "tensor '" + e.name + "' has invalid data offsets");
        e.begin = off[0].get<uint64_t>();
        e.end = off[1].get<uint64_t>();
        // Offsets count from the end of the header, not from the start of the file. Testing begin
        // against end first means the subtraction below cannot wrap.
        if (e.begin > e.end || e.end > dataLen)
            fail(file, "tensor '" + e.name + "' lies outside the file (offsets " + std::to_string(e.begin) + ".." +
                           std::to_string(e.end) + ", data length " + std::to_string(dataLen) + ")");
        // The byte range must fit the shape exactly: F16 with shape [2, 3] needs 6 * 2 = 12 bytes.
        if (e.end - e.begin != count * esize)
            fail(file, "tensor '" + e.name + "' has " + std::to_string(e.end - e.begin) + " bytes, its shape needs " +
                           std::to_string(count * esize));
        entries.push_back(std::move(e));
    }
    // These pointers refer into entries, so they are taken only once it is complete; a later
    // push_back could move its elements and leave them dangling.
    std::vector<const Entry*> sorted;
    for (const auto& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
    // Against the furthest-reaching tensor so far, not the previous one: an empty tensor between two
    // overlapping ones would otherwise hide the overlap.
    const Entry* reach = nullptr;
    // With ranges 0..100, 50..50 and 60..80, the empty one is skipped and 60 is compared with 100,
    // so the overlap is found. Ranges that only touch, such as 0..12 and 12..20, pass, and so do
    // gaps.
    for (const Entry* e : sorted) {
        if (e->begin == e->end) continue;
        if (reach && e->begin < reach->end)
            fail(file, "tensors '" + reach->name + "' and '" + e->name + "' overlap");
        if (!reach || e->end > reach->end) reach = e;
    }

    std::map<std::string, Weight> out;
    // Going by start offset moves through the file from front to back. The map orders its result
    // by name regardless.
    for (const Entry* e : sorted) {
        in.seekg(static_cast<std::streamoff>(dataStart + e->begin));
        if (e->dtype == "F16") {
            Weight w(DType::Float16, e->shape);
            in.read(reinterpret_cast<char*>(w.mutableHalf()), static_cast<std::streamsize>(w.byteSize()));
            if (!in) fail(file, "tensor '" + e->name + "' cannot be read");
            out.emplace(e->name, std::move(w));
        } else if (e->dtype == "F32") {
            Weight w(DType::Float32, e->shape);
            in.read(reinterpret_cast<char*>(w.mutableF32()), static_cast<std::streamsize>(w.byteSize()));
            if (!in) fail(file, "tensor '" + e->name + "' cannot be read");
            out.emplace(e->name, std::move(w));
        } else {  // BF16: the upper half of a float32
            // A BF16 tensor becomes a Float32 weight, twice its size in the file. Shifting by 16
            // fills the low half with zeros: 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy
            // moves the bits across without converting the integer's value.
            Weight w(DType::Float32, e->shape);
            std::vector<uint16_t> raw(w.count());
            in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
            if (!in) fail(file, "tensor '" + e->name + "' cannot be read");
            float* dst = w.mutableF32();
            for (size_t i = 0; i < raw.size(); ++i) {
                const uint32_t bits = static_cast<uint32_t>(raw[i]) << 16;
                std::memcpy(dst + i, &bits, 4);
            }
            out.emplace(e->name, std::move(w));
        }
    }
    return out;
}

// The first loop assigns offsets and the second writes the bytes, so both must walk the tensors in
// the same order. Names must be unique: a repeated one would replace the earlier header entry
// while both blocks of bytes were still written. The pointers must not be null and the weights
// must stay unchanged during the call.
void write(const std::filesystem::path& file, const std::vector<std::pair<std::string, const Weight*>>& tensors) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    uint64_t offset = 0;
    for (const auto& [name, w] : tensors) {
        nlohmann::ordered_json e;
        e["dtype"] = w->dtype() == DType::Float16 ? "F16" : "F32";
        e["shape"] = w->shape();
        // Each tensor starts where the one before ended: sizes of 12 and 8 bytes give [0, 12] and
        // [12, 20].
        e["data_offsets"] = {offset, offset + w->byteSize()};
        offset += w->byteSize();
        header[name] = e;
    }
    // Spaces pad the header so that the data starts at a multiple of 8. A text of 269 bytes gets
    // three, making 272, and the data starts at 280. The padding counts towards the stored length,
    // and JSON permits trailing spaces.
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw BundleError("Cannot write weights file " + file.string());
    unsigned char lenBytes[8];
    uint64_t len = text.size();
    for (int i = 0; i < 8; ++i) lenBytes[i] = static_cast<unsigned char>((len >> (8 * i)) & 0xff);
    out.write(reinterpret_cast<const char*>(lenBytes), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [name, w] : tensors) {
        // Declared outside the choice below because data may point into it until the write is
        // done.
        std::vector<uint16_t> unpacked;  // weights packed for products are written row-major
        if (w->packed()) unpacked = w->rowMajorHalf();
        const void* data = w->packed()                       ? static_cast<const void*>(unpacked.data())
                           : w->dtype() == DType::Float16 ? static_cast<const void*>(w->half())
                                                            : static_cast<const void*>(w->f32());
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(w->byteSize()));
    }
    // Closing flushes what is still buffered, so the test comes after it. Stream errors persist,
    // which lets this one test cover the earlier writes too. The old file was truncated on
    // opening, so a failure does not bring it back.
    out.close();
    if (!out) throw BundleError("Cannot write weights file " + file.string());
}

}  // namespace platform::runtime::safetensors
