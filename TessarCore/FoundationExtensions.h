#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Precondition.h"

namespace tessar {

// The names the shell glob matches as a whole (fnmatch without flags: "*" also matches "/"),
// in their order.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

// Removes up to `upto` copies of `character` (one user-perceived character, compared by
// canonical equivalence) from the end of the text.
std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto);

// round(x * 10^places) / 10^places in 32-bit floats, halves away from zero; places may be negative.
float rounded(float value, int places);

// Consecutive slices of `size` elements, the last possibly shorter; a negative size gives none,
// and a size of 0 is a precondition failure.
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& items, int size) {
    platform::precondition(size != 0, "batch size must not be 0");
    std::vector<std::vector<T>> batches;
    if (size < 0) return batches;
    const std::size_t n = static_cast<std::size_t>(size);
    for (std::size_t start = 0; start < items.size(); start += n)
        batches.emplace_back(items.begin() + start, items.begin() + std::min(start + n, items.size()));
    return batches;
}

// The elements with later repeats removed, in their order.
template <typename T>
std::vector<T> orderedSet(const std::vector<T>& items) {
    std::unordered_set<T> seen;
    std::vector<T> out;
    for (const T& item : items)
        if (seen.insert(item).second) out.push_back(item);
    return out;
}

// The text up to its last natural boundary (a complete sentence, else a clause separator, else
// the last space) whose trimmed form still encodes to at least minTokenCount tokens.
std::optional<std::string> lastNaturalBoundary(
    const std::string& text, int minTokenCount,
    const std::function<std::vector<int>(const std::string&)>& encode);

// Expands a leading "~" or "~user"; a relative result is taken from the working folder.
std::string resolveAbsolutePath(const std::string& path);

}  // namespace tessar
