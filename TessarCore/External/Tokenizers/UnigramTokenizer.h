#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "TessarCore/External/Tokenizers/TokenTables.h"
#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

template <typename Element>
class TrieNode {
public:
    TrieNode() = default;
    TrieNode(TrieNode&&) = default;
    TrieNode& operator=(TrieNode&&) = default;
    // A piece thousands of characters long is a chain of as many nodes: they are freed in a loop,
    // not by one nested destructor call per node.
    ~TrieNode() {
        std::vector<std::unique_ptr<TrieNode>> pending;
        auto detach = [&pending](TrieNode& node) {
            for (auto& entry : node.children) pending.push_back(std::move(entry.second));
            node.children.clear();
        };
        detach(*this);
        while (!pending.empty()) {
            std::unique_ptr<TrieNode> node = std::move(pending.back());
            pending.pop_back();
            detach(*node);
        }
    }

    bool isLeaf = false;
    std::unordered_map<Element, std::unique_ptr<TrieNode>> children;
};

// A prefix tree of element sequences.
template <typename Element>
class Trie {
public:
    void insert(const std::vector<Element>& sequence) {
        TrieNode<Element>* node = &root_;
        for (const Element& element : sequence) {
            auto& child = node->children[element];
            if (!child) child = std::make_unique<TrieNode<Element>>();
            node = child.get();
        }
        node->isLeaf = true;
    }
    void append(const std::vector<std::vector<Element>>& sequences) {
        for (const auto& s : sequences) insert(s);
    }
    const TrieNode<Element>& root() const { return root_; }

private:
    TrieNode<Element> root_;
};

// Yields every prefix of a text that is a stored sequence, shortest first, stopping at the first
// element with no child.
template <typename Element>
class LeavesWithCommonPrefixIterator {
public:
    LeavesWithCommonPrefixIterator(const Trie<Element>& trie, std::vector<Element> text)
        : node_(&trie.root()), text_(std::move(text)) {}

    std::optional<std::vector<Element>> next() {
        while (position_ < text_.size() && node_) {
            const Element& element = text_[position_++];
            seq_.push_back(element);
            auto found = node_->children.find(element);
            if (found == node_->children.end()) {
                node_ = nullptr;
                break;
            }
            node_ = found->second.get();
            if (node_->isLeaf) return seq_;
        }
        return std::nullopt;
    }

private:
    const TrieNode<Element>* node_;
    std::vector<Element> text_;
    std::vector<Element> seq_;
    size_t position_ = 0;
};

struct TokenLatticeNode {
    int64_t tokenId = 0;
    int64_t startOffset = 0;  // characters
    int64_t length = 0;       // characters
    float score = 0;
    std::optional<size_t> prev;  // index of the best predecessor in the lattice's nodes
    float backtraceScore = 0;
    std::string description() const;
};

// The pieces found at every character offset; Viterbi picks the path of highest total score.
class TokenLattice {
public:
    TokenLattice(std::string sentence, int64_t bosTokenId, int64_t eosTokenId);
    void insert(int64_t startOffset, int64_t length, float score, int64_t tokenId);
    // The best path, in text order, without the BOS and EOS nodes.
    std::vector<TokenLatticeNode> viterbi();
    // The text of each node on the best path.
    std::vector<std::string> tokens();

    const std::vector<TokenLatticeNode>& nodes() const { return nodes_; }

private:
    std::string sentence_;
    std::vector<std::string_view> characters_;
    std::vector<TokenLatticeNode> nodes_;
    std::vector<std::vector<size_t>> beginNodes_;
    std::vector<std::vector<size_t>> endNodes_;
};

// The Unigram model: vocabulary pieces found through a trie, best path through a lattice.
class UnigramTokenizer : public PreTrainedTokenizerModel {
public:
    struct SentencePieceToken {
        std::string token;
        float score = 0;
    };

    // The added-token map is not used.
    UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                     const AddedTokens& addedTokens);

    std::vector<std::string> tokenize(const std::string& text) const override;

    std::optional<int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int64_t id) const override;
    std::optional<std::string> bosToken() const override { return std::string(" "); }
    std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return unknownPiece_.token; }
    std::optional<int64_t> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return true; }

    float unknownTokenScore() const { return unknownPiece_.score; }
    float minScore() const { return minScore_; }

private:
    std::vector<SentencePieceToken> vocab_;
    SentencePieceToken unknownPiece_;
    std::optional<int64_t> unknownTokenId_;
    float minScore_ = 999;
    TokenIds tokensToIds_;
    std::optional<int64_t> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int64_t> eosTokenId_;
    Trie<std::string> trie_;
};

// The T5 model is the Unigram model unchanged.
class T5Tokenizer : public UnigramTokenizer {
public:
    using UnigramTokenizer::UnigramTokenizer;
};

}  // namespace tessar
