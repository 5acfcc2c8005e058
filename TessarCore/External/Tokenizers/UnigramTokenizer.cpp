/*
 * Splits text into the vocabulary pieces whose scores add up to the highest total. The constructor
 * validates the vocabulary and derives from it the id map, the unknown-piece score and a trie of
 * pieces. For each text, tokenize() walks the trie from every character offset, inserts each piece
 * found into a fresh lattice, and lets a Viterbi pass choose the path. Offsets and lengths count
 * grapheme clusters, not bytes, in the trie and the lattice alike, and the two must keep cutting
 * text the same way.
 */
#include "TessarCore/External/Tokenizers/UnigramTokenizer.h"

#include <algorithm>

#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"

namespace tessar {

std::string TokenLatticeNode::description() const {
    return "TokenLatticeNode(tokenId: " + std::to_string(tokenId) +
           ", startOffset: " + std::to_string(startOffset) + ", length: " + std::to_string(length) +
           ", score: " + std::to_string(score) + ", prev: " + (prev ? "true" : "false") +
           ", backtraceScore: " + std::to_string(backtraceScore) + ")";
}

TokenLattice::TokenLattice(std::string sentence, int64_t bosTokenId, int64_t eosTokenId)
    : sentence_(std::move(sentence)), characters_(unicode::characters(sentence_)) {
    const size_t n = characters_.size();
    beginNodes_.resize(n + 1);
    endNodes_.resize(n + 1);
    // BOS is node 0 and EOS is node 1, both of length zero; the index lists below rely on these
    // positions.
    nodes_.push_back({bosTokenId, 0, 0, 0, std::nullopt, 0});
    nodes_.push_back({eosTokenId, static_cast<int64_t>(n), 0, 0, std::nullopt, 0});
    endNodes_[0].push_back(0);
    beginNodes_[n].push_back(1);
}

// Requires a length of at least 1 and an end no later than the last character. Viterbi needs every
// inserted node to end after it starts, and tokens() reads the character at end - 1.
void TokenLattice::insert(int64_t startOffset, int64_t length, float score, int64_t tokenId) {
    const size_t index = nodes_.size();
    nodes_.push_back({tokenId, startOffset, length, score, std::nullopt, 0});
    beginNodes_[static_cast<size_t>(startOffset)].push_back(index);
    endNodes_[static_cast<size_t>(startOffset + length)].push_back(index);
}

std::vector<TokenLatticeNode> TokenLattice::viterbi() {
    const size_t n = characters_.size();
    for (size_t p = 0; p <= n; ++p) {
        // An offset where no node begins yields an empty result. tokenize() avoids this by placing
        // a one-character node at every offset.
        if (beginNodes_[p].empty()) return {};
        for (size_t r : beginNodes_[p]) {
            nodes_[r].prev.reset();
            if (endNodes_[p].empty()) continue;
            std::optional<size_t> best;
            float bestScore = 0;
            // Nodes ending at p began at earlier offsets, so their totals are already final. With
            // a = -1, b = -2 and ab = -2.5, EOS sees -2.5 through ab and -3 through b, and picks
            // ab. The strict comparison keeps the earlier inserted node on a tie.
            for (size_t l : endNodes_[p]) {
                const float score = nodes_[l].backtraceScore + nodes_[r].score;
                if (!best || score > bestScore) {
                    best = l;
                    bestScore = score;
                }
            }
            nodes_[r].prev = best;
            nodes_[r].backtraceScore = bestScore;
        }
    }
    // EOS was put in this list by the constructor, so it is the front entry.
    const TokenLatticeNode& root = nodes_[beginNodes_[n].front()];
    if (!root.prev) return {};
    std::vector<TokenLatticeNode> path;
    size_t current = *root.prev;
    // BOS has no predecessor, which ends the walk before it is added. For empty text EOS points
    // straight at BOS and the path is empty.
    while (nodes_[current].prev) {
        path.push_back(nodes_[current]);
        current = *nodes_[current].prev;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<std::string> TokenLattice::tokens() {
    std::vector<std::string> out;
    for (const TokenLatticeNode& node : viterbi()) {
        const auto start = static_cast<size_t>(node.startOffset);
        const auto end = static_cast<size_t>(node.startOffset + node.length);
        // The character views lie next to each other in sentence_, so the piece runs from the
        // start of its first character to the end of its last.
        const char* from = characters_[start].data();
        const char* to = characters_[end - 1].data() + characters_[end - 1].size();
        out.emplace_back(from, to);
    }
    return out;
}

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                   const AddedTokens&) {
    const Config& model = tokenizerData["model"];
    const Config::Array* vocab = model["vocab"].array();
    if (!vocab) throw TokenizerError::missingVocab();
    vocab_.reserve(vocab->size());
    for (const Config& element : *vocab) {
        const Config::Array* item = element.array();
        if (!item || item->empty()) throw TokenizerError::malformedVocab();
        std::optional<std::string> text = item->front().string();
        if (!text) throw TokenizerError::malformedVocab();
        const Config& last = item->back();
        float score = 0;
        // Scores may be stored as integers or as floating-point numbers; an entry whose last
        // element is neither is rejected.
        if (auto n = last.integer()) {
            score = static_cast<float>(*n);
        } else if (auto f = last.floating()) {
            score = *f;
        } else {
            throw TokenizerError::malformedVocab();
        }
        if (item->size() < 2) throw TokenizerError::malformedVocab();
        vocab_.push_back({std::move(*text), score});
    }
    minScore_ = 999;
    // The starting 999 acts as a ceiling. It would survive an empty vocabulary, but the id check
    // below then throws.
    for (const SentencePieceToken& piece : vocab_) minScore_ = std::min(minScore_, piece.score);

    const std::optional<int64_t> unkId = model["unkId"].integer();
    // An id from a downloaded file is checked before it indexes the vocabulary.
    if (!unkId || *unkId < 0 || *unkId >= static_cast<int64_t>(vocab_.size()))
        throw TokenizerError::malformedVocab();
    unknownTokenId_ = *unkId;
    // Ten below the lowest score, so an unknown character loses to any single known piece: a
    // minimum of -12.5 gives -22.5. The vocabulary entry itself keeps its own score.
    unknownPiece_ = {vocab_[static_cast<size_t>(*unkId)].token, minScore_ - 10};

    tokensToIds_.reserve(vocab_.size());
    for (size_t i = 0; i < vocab_.size(); ++i) {
        // A piece listed twice keeps its first id.
        tokensToIds_.emplace(vocab_[i].token, static_cast<int64_t>(i));
    }
    // Without this piece in the vocabulary the BOS id stays unset, although bosToken() still
    // returns the text.
    if (auto found = tokensToIds_.find(std::string_view(" ")); found != tokensToIds_.end())
        bosTokenId_ = found->second;
    eosToken_ = tokenizerConfig["eosToken"].string();
    if (eosToken_) {
        if (auto found = tokensToIds_.find(*eosToken_); found != tokensToIds_.end())
            eosTokenId_ = found->second;
    }
    for (const SentencePieceToken& piece : vocab_) {
        std::vector<std::string> characters;
        // Pieces are cut into the same grapheme clusters as the input, so a piece e does not match
        // inside e followed by U+0301.
        for (std::string_view c : unicode::characters(piece.token)) characters.emplace_back(c);
        trie_.insert(characters);
    }
}

std::optional<int64_t> UnigramTokenizer::convertTokenToId(const std::string& token) const {
    // Text outside the vocabulary maps to the unknown id, which the constructor has set or else
    // thrown, so the result is never nullopt.
    if (auto found = tokensToIds_.find(token); found != tokensToIds_.end()) return found->second;
    return unknownTokenId_;
}

std::optional<std::string> UnigramTokenizer::convertIdToToken(int64_t id) const {
    if (id < 0 || id >= static_cast<int64_t>(vocab_.size())) return std::nullopt;
    return vocab_[static_cast<size_t>(id)].token;
}

std::vector<std::string> UnigramTokenizer::tokenize(const std::string& text) const {
    // The fallback ids of 0 never show in the result, because viterbi() leaves out both end nodes.
    TokenLattice lattice(text, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
    std::vector<std::string> characters;
    for (std::string_view c : unicode::characters(text)) characters.emplace_back(c);
    for (size_t b = 0; b < characters.size(); ++b) {
        LeavesWithCommonPrefixIterator<std::string> matches(
            trie_,
            std::vector<std::string>(characters.begin() + static_cast<std::ptrdiff_t>(b), characters.end()));
        bool hasSingleCharacter = false;
        while (std::optional<std::vector<std::string>> match = matches.next()) {
            std::string piece;
            for (const std::string& c : *match) piece += c;
            // A piece listed twice resolves to its first id, so the score of that first entry is
            // the one used.
            auto found = tokensToIds_.find(piece);
            if (found == tokensToIds_.end()) continue;
            const int64_t id = found->second;
            lattice.insert(static_cast<int64_t>(b), static_cast<int64_t>(match->size()),
                           vocab_[static_cast<size_t>(id)].score, id);
            hasSingleCharacter = hasSingleCharacter || match->size() == 1;
        }
        // Guarantees a way forward from each offset, even where only longer pieces match. With ab
        // known but not a or b, the text ab gets unknown nodes at 0 and 1 beside the two-character
        // node, and the path through ab wins if its score beats their sum.
        if (!hasSingleCharacter) {
            lattice.insert(static_cast<int64_t>(b), 1, unknownPiece_.score, unknownTokenId_.value_or(0));
        }
    }
    // The output is slices of the input, so an unknown character keeps its own text and becomes
    // the unknown id only in convertTokenToId().
    return lattice.tokens();
}

}  // namespace tessar
