/*
 * Splits text into words and then into WordPiece tokens, and maps those to ids. BertTokenizer can
 * first put spaces around Chinese characters; BasicTokenizer then cuts at separators and
 * punctuation, folding accents and case if asked, and WordpieceTokenizer breaks each word into the
 * longest entries the vocabulary has. The vocabulary is assembled once in the constructor, with
 * added tokens written over the model's own, and the splitting and id lookups both rest on it.
 */
#include "TessarCore/External/Tokenizers/BertTokenizer.h"

#include <unicode/uchar.h>
#include <algorithm>

#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"

namespace tessar {

namespace {

// Only the first code point decides how a character is classed, even if the character holds
// several.
char32_t firstScalar(std::string_view character) {
    size_t offset = 0;
    return platform::utf8::next(character, offset);
}

bool isPunctuationCharacter(std::string_view character) {
    const char32_t c = firstScalar(character);
    // The ASCII ranges are spelled out because they include signs such as "$", "+" and "~", which
    // Unicode files under symbols and not punctuation.
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E)) {
        return true;
    }
    return unicode::isPunctuation(c);
}

bool isSeparator(char32_t c) {
    // Tab is named separately because Unicode counts it as a control character, not as a space
    // separator.
    return c == '\t' || unicode::generalCategory(c) == U_SPACE_SEPARATOR;
}

// Accents removed, case kept: decomposed, combining marks dropped, composed again.
std::string foldDiacritics(const std::string& text) {
    const std::string decomposed = unicode::normalize(text, unicode::Form::nfd);
    std::string out;
    out.reserve(decomposed.size());
    size_t i = 0;
    while (i < decomposed.size()) {
        const size_t start = i;
        const char32_t c = platform::utf8::next(decomposed, i);
        // "é" decomposes into "e" and a combining acute accent, and only the "e" is copied.
        // Spacing marks belong to another category and are kept.
        if (unicode::generalCategory(c) != U_NON_SPACING_MARK) out.append(decomposed, start, i - start);
    }
    // Composing again joins what the decomposition split but did not drop, such as Hangul
    // syllables.
    return unicode::normalize(out, unicode::Form::nfc);
}

}  // namespace

std::vector<std::string> BasicTokenizer::tokenize(const std::string& text) const {
    // Accents go before the split but case is lowered later, piece by piece, so the comparison
    // with neverSplit_ still sees the original case.
    const std::string folded = doLowerCase_ ? foldDiacritics(text) : text;
    std::vector<std::string> pieces;
    {
        std::string current;
        size_t i = 0;
        while (i < folded.size()) {
            const size_t start = i;
            const char32_t c = platform::utf8::next(folded, i);
            if (isSeparator(c)) {
                if (!current.empty()) pieces.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // piece is collected.
                current.clear();
            } else {
                current.append(folded, start, i - start);
            }
        }
        if (!current.empty()) pieces.push_back(std::move(current));
    }
    std::vector<std::string> out;
    for (const std::string& rawPiece : pieces) {
        // The whole piece between separators must match. It is then kept as one token, with
        // neither lower-casing nor a cut at punctuation.
        if (std::find(neverSplit_.begin(), neverSplit_.end(), rawPiece) != neverSplit_.end()) {
            out.push_back(rawPiece);
            continue;
        }
        const std::string piece = doLowerCase_ ? unicode::lowercase(rawPiece) : rawPiece;
        std::string current;
        for (std::string_view character : unicode::characters(piece)) {
            // Each punctuation character becomes a token of its own: "don't" gives "don", "'" and
            // "t".
            if (isPunctuationCharacter(character)) {
                if (!current.empty()) out.push_back(std::move(current));
                current.clear();
                out.emplace_back(character);
            } else {
                current += character;
            }
        }
        if (!current.empty()) out.push_back(std::move(current));
    }
    return out;
}

// Takes the longest vocabulary entry at each position, with no going back. If the longest matches
// are "un", "##aff" and "##able", "unaffable" is cut at 2 and 5 and ends at 9. An empty word gives
// an empty list.
std::vector<std::string> WordpieceTokenizer::tokenize(const std::string& word) const {
    const std::vector<std::string_view> chars = unicode::characters(word);
    // Each position may try every remaining length, so the limit keeps a very long run without
    // spaces from costing quadratic time or worse.
    if (chars.size() > 100) return {unkToken_};
    std::vector<std::string> out;
    size_t start = 0;
    while (start < chars.size()) {
        bool found = false;
        for (size_t end = chars.size(); end > start; --end) {
            // The characters are adjacent slices of word, so the range from the first one's start
            // to the last one's end is the candidate's text.
            const char* from = chars[start].data();
            const char* to = chars[end - 1].data() + chars[end - 1].size();
            std::string candidate = start > 0 ? "##" : "";
            candidate.append(from, to);
            if (vocab_->contains(candidate)) {
                out.push_back(std::move(candidate));
                start = end;
                found = true;
                break;
            }
        }
        // One position without a match discards the pieces already found, and the word as a whole
        // becomes a single unknown token.
        if (!found) return {unkToken_};
    }
    return out;
}

BertTokenizer::BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                             const AddedTokens& addedTokens)
    : BertTokenizer(
          [&] {
              const Config::Dictionary* vocab = tokenizerData["model"]["vocab"].dictionary();
              if (!vocab) throw TokenizerError::missingVocab();
              TokenIds ids;
              ids.reserve(vocab->size());
              for (const auto& [token, value] : *vocab) {
                  if (auto id = value.integer()) ids.insert_or_assign(token.string(), *id);
              }
              // Later writes win: the model's vocabulary comes first, then this list, then the
              // addedTokens argument. Elements without both an id and a content are skipped.
              if (const Config::Array* added = tokenizerData["addedTokens"].array()) {
                  for (const Config& element : *added) {
                      auto id = element["id"].integer();
                      auto content = element["content"].string();
                      if (id && content) ids.insert_or_assign(*content, *id);
                  }
              }
              for (const auto& [content, id] : addedTokens) ids.insert_or_assign(content, id);
              return ids;
          }(),
          std::nullopt, tokenizerConfig["handleChineseChars"].boolean().value_or(true),
          tokenizerConfig["bosToken"].string(), tokenizerConfig["eosToken"].string(),
          tokenizerConfig["fuseUnk"].boolean().value_or(false),
          tokenizerConfig["doLowerCase"].boolean().value_or(true)) {}

// The reverse table and the word splitter are built from the member vocab_, not from the
// parameter, which has been moved from; vocab_ therefore has to be initialised before both.
BertTokenizer::BertTokenizer(TokenIds vocab, const std::optional<std::vector<std::string>>&,
                             bool tokenizeChineseChars, std::optional<std::string> bosToken,
                             std::optional<std::string> eosToken, bool fuseUnknownTokens, bool doLowerCase)
    : vocab_(std::move(vocab)),
      idsToTokens_(vocab_),
      basicTokenizer_(doLowerCase),
      wordpieceTokenizer_(vocab_),
      tokenizeChineseChars_(tokenizeChineseChars),
      bosToken_(std::move(bosToken)),
      eosToken_(std::move(eosToken)),
      fuseUnknownTokens_(fuseUnknownTokens) {
    // A special token that is unset or not in the vocabulary gets no id, instead of the unknown
    // token's.
    auto idOf = [&](const std::optional<std::string>& token) -> std::optional<int64_t> {
        if (!token || vocab_.empty()) return std::nullopt;
        auto found = vocab_.find(*token);
        return found == vocab_.end() ? std::nullopt : std::optional<int64_t>(found->second);
    };
    bosTokenId_ = idOf(bosToken_);
    eosTokenId_ = idOf(eosToken_);
}

std::vector<std::string> BertTokenizer::tokenize(const std::string& text) const {
    std::string spaced;
    if (tokenizeChineseChars_) {
        spaced.reserve(text.size());
        for (std::string_view character : unicode::characters(text)) {
            // The spaces make each Chinese character a piece of its own: "ab中c" becomes "ab 中 c".
            // Two in a row leave a double space, which yields no empty piece because the basic
            // tokenizer drops those.
            if (unicode::isChineseCharacter(firstScalar(character))) {
                spaced += ' ';
                spaced += character;
                spaced += ' ';
            } else {
                spaced += character;
            }
        }
    }
    std::vector<std::string> out;
    for (const std::string& token : basicTokenizer_.tokenize(tokenizeChineseChars_ ? spaced : text)) {
        for (std::string& piece : wordpieceTokenizer_.tokenize(token)) out.push_back(std::move(piece));
    }
    return out;
}

// Falls back to the id of "[UNK]", and is empty if the vocabulary lacks that too.
std::optional<int64_t> BertTokenizer::convertTokenToId(const std::string& token) const {
    auto found = vocab_.find(token);
    if (found != vocab_.end()) return found->second;
    return unknownTokenId();
}

std::optional<int64_t> BertTokenizer::unknownTokenId() const {
    auto found = vocab_.find(std::string_view("[UNK]"));
    return found == vocab_.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

}  // namespace tessar
