#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessar {

struct StringHash {
    using is_transparent = void;
    // FNV-1a: tokens are short, and this is cheaper than the general string hash for them.
    size_t operator()(std::string_view s) const noexcept {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Token text to id, looked up by exact bytes (so by exact code units) without building strings.
using TokenIds = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

// Id to token text: a flat table when the ids are dense, as vocabularies are.
class IdTable {
public:
    IdTable() = default;
    // The inverse of `ids`; when two tokens share an id, one of them is kept.
    explicit IdTable(const TokenIds& ids);

    const std::string* find(int64_t id) const;
    std::optional<std::string> token(int64_t id) const {
        const std::string* t = find(id);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    }

private:
    std::vector<std::string> dense_;
    std::vector<bool> present_;
    std::unordered_map<int64_t, std::string> sparse_;
};

}  // namespace tessar
