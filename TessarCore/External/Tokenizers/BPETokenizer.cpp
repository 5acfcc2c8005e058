/*
 * Turns pieces of text into vocabulary tokens by byte-pair merging, and maps tokens to ids. The
 * constructor fills the rank table and the token table, has validate check them against each
 * other, and only then builds the reverse table and looks up the special tokens. After that the
 * tables are only read; tokenize goes through a cache guarded by a lock, then tokenizeUncached,
 * which splits the piece with mergeSymbols and spells out as bytes what the vocabulary lacks.
 * Everything but the cache is constant after construction, which is why the lock covers nothing
 * else.
 */
#include "TessarCore/External/Tokenizers/BPETokenizer.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

// A value that is not an array gives an empty list, and elements that are neither a string nor a
// list of strings are skipped.
std::vector<std::vector<std::string>> BPETokenizer::mergesFromConfig(const Config& merges) {
    std::vector<std::vector<std::string>> out;
    const Config::Array* elements = merges.array();
    if (!elements) return out;
    out.reserve(elements->size());
    for (const Config& element : *elements) {
        if (const BinaryDistinctString* text = element.binaryString()) {
            // Split at every space, keeping empty parts.
            std::vector<std::string> parts;
            const std::string line = text->string();
            size_t start = 0;
            // Two spaces in a row leave an empty part between them: "a  b" gives "a", "" and "b".
            for (size_t space = line.find(' '); space != std::string::npos; space = line.find(' ', start)) {
                parts.push_back(line.substr(start, space - start));
                start = space + 1;
            }
            parts.push_back(line.substr(start));
            out.push_back(std::move(parts));
        } else if (const std::optional<std::vector<std::string>> parts = element.get()) {
            out.push_back(*parts);
        }
    }
    return out;
}

BPETokenizer::BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                           const AddedTokens& addedTokens) {
    const Config& model = tokenizerData["model"];
    if (!model["merges"].array()) throw TessarCoreError::invalidConfiguration("BPETokenizer requires merges");
    const Config::Dictionary* vocab = model["vocab"].dictionary();
    if (!vocab) throw TokenizerError::missingVocab();

    // The merges as mergesFromConfig reads them, without a list of part lists in between: a
    // vocabulary's 50,000 merges are most of the work of loading it.
    const Config::Array& mergeElements = *model["merges"].array();
    bpeRanks_.reserve(mergeElements.size());
    std::string line;
    std::vector<std::string> parts;
    int64_t rank = 0;
    for (const Config& element : mergeElements) {
        if (const BinaryDistinctString* text = element.binaryString()) {
            line = text->string();
            // Only the first two spaces matter: in "a b c" they are at 1 and 3, so the parts are
            // "a" and the one character from 2, "b". With no second space the rest of the line is
            // the second part.
            const size_t space = line.find(' ');
            if (space == std::string::npos) {
                parts.assign(1, line);
            } else {
                // Parts after the second are ignored; only the first two are kept.
                const size_t next = line.find(' ', space + 1);
                parts.assign({line.substr(0, space),
                              line.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1)});
            }
        } else if (std::optional<std::vector<std::string>> list = element.get()) {
            parts = std::move(*list);
        } else {
            // A skipped element uses up no rank, so the ranks of the accepted merges stay
            // consecutive.
            continue;
        }
        // A downloaded file with a broken merge line must not take the process down.
        if (parts.size() < 2) {
            throw TessarCoreError::invalidConfiguration("BPETokenizer merge " + std::to_string(rank) +
                                                        " has fewer than two parts");
        }
        // A pair listed twice keeps its later, larger rank, and so merges later than its first
        // place in the list would suggest.
        bpeRanks_.insert_or_assign(BytePair{std::move(parts[0]), std::move(parts[1])}, rank);
        ++rank;
    }

    tokensToIds_.reserve(vocab->size() + addedTokens.size());
    for (const auto& [token, value] : *vocab) {
        // Entries whose value is not an integer are left out, so a merge that produces such a
        // token is refused by validate.
        if (std::optional<int64_t> id = value.integer()) tokensToIds_.emplace(token.string(), *id);
    }
    // Added tokens go in second and overwrite, so their id wins over the vocabulary's for the same
    // text.
    for (const auto& [content, id] : addedTokens) tokensToIds_.insert_or_assign(content, id);
    // This has to come before the reverse table is built: after it each id is in range and belongs
    // to one token.
    validate(tokenizerData, addedTokens);
    idsToTokens_ = IdTable(tokensToIds_);

    unknownToken_ = TokenizerModel::unknownToken(tokenizerConfig);
    // The lookup needs the finished token table. A special token that is missing from it keeps its
    // text but has no id.
    if (unknownToken_) unknownTokenId_ = idOf(*unknownToken_);
    eosToken_ = addedTokenAsString(tokenizerConfig["eosToken"]);
    if (eosToken_) eosTokenId_ = idOf(*eosToken_);
    bosToken_ = addedTokenAsString(tokenizerConfig["bosToken"]);
    if (bosToken_) bosTokenId_ = idOf(*bosToken_);
    fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean().value_or(false);
}

namespace {

[[noreturn]] void refuse(const std::string& problem) {
    throw TokenizerError::mismatchedConfig(problem);
}

std::string quoted(std::string_view token) {
    std::string out = "'";
    // The limit is in bytes and keeps a huge token from flooding the error message: 70 bytes are
    // shown as the first 64 and "...".
    out.append(token.substr(0, 64));
    if (token.size() > 64) out += "...";
    return out + "'";
}

// Whether the pieces reach the model written in the byte alphabet.
bool isByteLevel(const Config& preTokenizer) {
    // A sequence may hold further sequences, so the search recurses and one ByteLevel step at any
    // depth is enough.
    std::optional<std::string> type = preTokenizer["type"].string();
    if (type == "ByteLevel") return true;
    if (type == "Sequence") {
        if (const Config::Array* parts = preTokenizer["pretokenizers"].array()) {
            for (const Config& part : *parts) {
                if (isByteLevel(part)) return true;
            }
        }
    }
    return false;
}

}  // namespace

void BPETokenizer::validate(const Config& tokenizerData, const AddedTokens& addedTokens) const {
    // A file that breaks these rules still "works", but encodes ordinary words as the unknown token
    // or decodes ids to the wrong text: it is refused here, with the problem named.
    std::vector<const std::string*> owner;
    // owner is indexed by id and points at the table's own keys, which stay put because nothing is
    // inserted during the check.
    for (const auto& [token, id] : tokensToIds_) {
        // The range check must come before the resize below, or a negative or enormous id from the
        // file would decide how much memory is taken.
        if (id < 0 || id > maxTokenId) {
            refuse("the token " + quoted(token) + " has the id " + std::to_string(id) + ", outside 0 to " +
                   std::to_string(maxTokenId));
        }
        if (static_cast<size_t>(id) >= owner.size()) owner.resize(static_cast<size_t>(id) + 1, nullptr);
        const std::string*& slot = owner[static_cast<size_t>(id)];
        if (slot) {
            // Either of the two may be the added token, depending on which was visited first, so
            // both are looked up.
            bool added = addedTokens.count(token) || addedTokens.count(*slot);
            refuse("the id " + std::to_string(id) + " belongs to both " + quoted(*slot) + " and " + quoted(token) +
                   (added ? " (an added token and another token)" : ""));
        }
        slot = &token;
    }
    std::string joined;
    for (const auto& [pair, rank] : bpeRanks_) {
        // A merge of "a" and "b" needs "ab" in the vocabulary, since otherwise tokenizeUncached
        // would spell the merged symbol as bytes.
        joined.assign(pair.a).append(pair.b);
        if (!tokensToIds_.count(joined)) {
            refuse("merge " + std::to_string(rank) + " (" + quoted(pair.a) + " " + quoted(pair.b) + ") gives " +
                   quoted(joined) + ", which is not in the vocabulary");
        }
    }
    if (isByteLevel(tokenizerData["preTokenizer"])) {
        // Text in the byte alphabet can contain the symbol of any byte, so all 256 must have an
        // id.
        for (int byte = 0; byte < 256; ++byte) {
            std::string_view symbol = byte_alphabet::symbol(static_cast<uint8_t>(byte));
            if (!tokensToIds_.count(symbol)) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
                refuse("the symbol " + quoted(symbol) + " of the byte " + hex + " is not in the vocabulary");
            }
        }
    }
}

// Reports a missing token as empty instead of falling back to the unknown id; tokenizeUncached
// relies on that to tell the two apart.
std::optional<int64_t> BPETokenizer::idOf(std::string_view token) const {
    auto found = tokensToIds_.find(token);
    if (found == tokensToIds_.end()) return std::nullopt;
    return found->second;
}

std::optional<int64_t> BPETokenizer::convertTokenToId(const std::string& token) const {
    if (auto id = idOf(token)) return id;
    return unknownTokenId_;
}

// Starts from single characters and keeps applying the merge of lowest rank until no neighbouring
// pair has one. The returned views point into the bytes of token, so the caller must keep those
// alive while using them.
std::vector<std::string_view> BPETokenizer::mergeSymbols(std::string_view token) const {
    // The largest value stands for "no such merge", so the minimum search picks a real rank
    // whenever there is one.
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    std::vector<std::string_view> word = unicode::characters(token);
    // Also covers the empty piece, for which size() - 1 below would wrap around.
    if (word.size() <= 1) return word;
    auto rankOf = [&](std::string_view a, std::string_view b) {
        auto found = bpeRanks_.find(std::pair<std::string_view, std::string_view>(a, b));
        return found == bpeRanks_.end() ? kNone : found->second;
    };
    // ranks[k] is the rank of the pair (word[k], word[k + 1]); only pairs next to a merge change.
    std::vector<int64_t> ranks(word.size() - 1);
    for (size_t k = 0; k + 1 < word.size(); ++k) ranks[k] = rankOf(word[k], word[k + 1]);
    std::vector<std::string_view> next;
    std::vector<int64_t> nextRanks;
    std::vector<uint8_t> merged;
    std::vector<size_t> origin;
    next.reserve(word.size());
    while (true) {
        const auto best = std::min_element(ranks.begin(), ranks.end());
        if (*best == kNone) break;
        // Both views refer to the token's bytes and not to the vector, so they stay valid when
        // word is swapped below.
        const std::string_view a = word[static_cast<size_t>(best - ranks.begin())];
        const std::string_view b = word[static_cast<size_t>(best - ranks.begin()) + 1];
        next.clear();
        merged.clear();
        origin.clear();
        // Merge every non-overlapping occurrence, left to right. Symbols are adjacent slices of the
        // token, so a merged symbol is the slice spanning both.
        size_t i = 0;
        while (i < word.size()) {
            origin.push_back(i);
            // Stepping over both symbols prevents overlaps: "a a a" with the merge "a a" becomes
            // "aa a".
            if (i + 1 < word.size() && word[i] == a && word[i + 1] == b) {
                next.emplace_back(word[i].data(), word[i].size() + word[i + 1].size());
                merged.push_back(1);
                i += 2;
            } else {
                next.push_back(word[i]);
                merged.push_back(0);
                i += 1;
            }
        }
        nextRanks.resize(next.size() - 1);
        for (size_t k = 0; k + 1 < next.size(); ++k) {
            // If neither neighbour was just merged, the pair already stood at origin[k] and its
            // rank is reused. Merging "l l" in "h e l l o" gives "h e ll o" with origins 0, 1, 2,
            // 4: the pair "h e" keeps ranks[0], while "e ll" and "ll o" are looked up.
            nextRanks[k] = merged[k] || merged[k + 1] ? rankOf(next[k], next[k + 1]) : ranks[origin[k]];
        }
        word.swap(next);
        ranks.swap(nextRanks);
        // With one symbol left ranks is empty, and the minimum search would return an end iterator
        // that must not be dereferenced.
        if (word.size() == 1) break;
    }
    return word;
}

std::string BPETokenizer::bpe(const std::string& token) const {
    std::string out;
    for (std::string_view symbol : mergeSymbols(token)) {
        if (!out.empty()) out += ' ';
        out += symbol;
    }
    return out;
}

std::vector<std::string> BPETokenizer::hexaEncode(const std::string& text) const {
    // The word pattern that cuts the text covers every character, so every byte is written.
    std::vector<std::string> out;
    out.reserve(text.size());
    for (char c : text) {
        char buffer[8];
        // The cast to unsigned char stops bytes above 0x7F from being sign-extended: "é" gives
        // "<0xC3>" and "<0xA9>". Six characters and the terminator fit the buffer.
        std::snprintf(buffer, sizeof buffer, "<0x%02X>",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        out.emplace_back(buffer);
    }
    return out;
}

std::string BPETokenizer::byteEncode(const std::string& text) const {
    std::string out;
    byte_alphabet::appendSymbols(out, text);
    return out;
}

// Repeated pairs collapse: "a b a b" gives (a, b) and (b, a). Fewer than two symbols give an empty
// set.
std::unordered_set<BytePair, BytePairHash, BytePairEqual> BPETokenizer::getPairs(
    const std::vector<std::string>& word) const {
    std::unordered_set<BytePair, BytePairHash, BytePairEqual> pairs;
    for (size_t k = 0; k + 1 < word.size(); ++k) pairs.insert(BytePair{word[k], word[k + 1]});
    return pairs;
}

std::vector<std::string> BPETokenizer::tokenize(const std::string& text) const {
    constexpr size_t kLongestCachedPiece = 48;
    constexpr size_t kCacheEntries = 1 << 16;
    // Long pieces skip the cache, which together with the entry limit bounds the memory it can
    // hold.
    if (text.size() > kLongestCachedPiece) return tokenizeUncached(text);
    {
        // Readers share the lock, and the returned copy is made while it is still held, so a later
        // clear cannot affect it.
        std::shared_lock lock(cacheMutex_);
        if (auto found = cache_.find(text); found != cache_.end()) return found->second;
    }
    // Computed without the lock so that other threads are not held up. Two threads may do the same
    // piece at once; try_emplace then keeps the first of two equal results.
    std::vector<std::string> tokens = tokenizeUncached(text);
    std::unique_lock lock(cacheMutex_);
    if (cache_.size() >= kCacheEntries) cache_.clear();
    cache_.try_emplace(text, tokens);
    return tokens;
}

std::vector<std::string> BPETokenizer::tokenizeUncached(const std::string& text) const {
    std::vector<std::string> out;
    auto emit = [&](std::string_view part) {
        if (part.empty()) return;
        const std::optional<int64_t> id = idOf(part);
        // A symbol whose id is the unknown token's is treated like a missing one and written as
        // bytes. Without an unknown token, each symbol that has an id passes.
        if (id && id != unknownTokenId_) {
            out.emplace_back(part);
        } else {
            for (std::string& byte : hexaEncode(std::string(part))) out.push_back(std::move(byte));
        }
    };
    for (std::string_view symbol : mergeSymbols(text)) {
        // The merged symbols travel joined by spaces, so a symbol holding a space splits there.
        size_t start = 0;
        for (size_t space = symbol.find(' '); space != std::string_view::npos;
             space = symbol.find(' ', start)) {
            emit(symbol.substr(start, space - start));
            start = space + 1;
        }
        emit(symbol.substr(start));
    }
    return out;
}

}  // namespace tessar
