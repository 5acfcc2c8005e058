/*
 * Inverts a token-to-id map into either a flat table or a hash map, and the lookup tells which was
 * filled by whether the flat one is empty, so an empty vocabulary ends at an empty map and finds
 * nothing.
 */
#include "TessarCore/External/Tokenizers/TokenTables.h"

namespace tessar {

IdTable::IdTable(const TokenIds& ids) {
    int64_t maxId = -1;
    bool negative = false;
    for (const auto& [token, id] : ids) {
        maxId = std::max(maxId, id);
        negative = negative || id < 0;
    }
    // Bounds the unused slots of the flat table: 10 tokens allow ids up to 1063, since 10 * 4 +
    // 1024 is 1064.
    const bool dense = !negative && maxId < static_cast<int64_t>(ids.size()) * 4 + 1024;
    if (dense) {
        dense_.resize(static_cast<size_t>(maxId + 1));
        present_.resize(static_cast<size_t>(maxId + 1));
    }
    for (const auto& [token, id] : ids) {
        if (dense) {
            dense_[static_cast<size_t>(id)] = token;
            present_[static_cast<size_t>(id)] = true;
        } else {
            sparse_.insert_or_assign(id, token);
        }
    }
}

const std::string* IdTable::find(int64_t id) const {
    if (!dense_.empty()) {
        // Gaps between ids hold empty strings, so present_ is what separates an unused id from a
        // token.
        if (id < 0 || id >= static_cast<int64_t>(dense_.size()) || !present_[static_cast<size_t>(id)])
            return nullptr;
        return &dense_[static_cast<size_t>(id)];
    }
    auto found = sparse_.find(id);
    return found == sparse_.end() ? nullptr : &found->second;
}

}  // namespace tessar
