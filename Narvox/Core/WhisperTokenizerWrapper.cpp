/*
 * Wraps a general tokenizer with Whisper's special ids and splits token sequences into words. The
 * constructor fills the special ids and language tokens, and the other methods only read them. For
 * a split, the script of the plain text tokens picks the method: either complete characters, or
 * words on spaces, which are merged from the complete-character pieces.
 */
#include "Narvox/Core/WhisperTokenizerWrapper.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <map>

#include "Narvox/Core/Constants.h"
#include "Narvox/Core/Text/TextSupport.h"

namespace narvox {

WhisperTokenizerWrapper::WhisperTokenizerWrapper(tessar::TokenizerWrapper tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
    // The fallback depends on convertTokenToId returning nullopt for unknown tokens. Called from
    // the constructor, that virtual method resolves to this class's version even if a derived
    // class overrides it.
    auto resolve = [&](const char* text, int64_t fallback) { return convertTokenToId(text).value_or(fallback); };
    specialTokens_.endToken = resolve("<|endoftext|>", 50257);
    specialTokens_.englishToken = resolve("<|en|>", 50259);
    specialTokens_.noSpeechToken = resolve("<|nospeech|>", 50362);
    specialTokens_.noTimestampsToken = resolve("<|notimestamps|>", 50363);
    specialTokens_.specialTokenBegin = resolve("<|endoftext|>", 50257);
    specialTokens_.startOfPreviousToken = resolve("<|startofprev|>", 50361);
    specialTokens_.startOfTranscriptToken = resolve("<|startoftranscript|>", 50258);
    specialTokens_.timeTokenBegin = resolve("<|0.00|>", 50364);
    specialTokens_.transcribeToken = resolve("<|transcribe|>", 50359);
    specialTokens_.translateToken = resolve("<|translate|>", 50358);
    specialTokens_.whitespaceToken = resolve(" ", 220);

    // Runs after the special ids are resolved, because only ids above `specialTokenBegin` are
    // accepted. Codes without a token of their own are skipped, and names sharing a code add one
    // id to the set.
    for (const auto& [name, code] : Constants::languages()) {
        const auto id = convertTokenToId("<|" + code + "|>");
        if (id && *id > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*id);
    }
}

std::vector<int64_t> WhisperTokenizerWrapper::encode(const std::string& text) const { return tokenizer_.encode(text); }

std::string WhisperTokenizerWrapper::decode(const std::vector<int64_t>& tokens) const {
    return tokenizer_.decode(tokens);
}

std::optional<int64_t> WhisperTokenizerWrapper::convertTokenToId(const std::string& token) const {
    // Byte-level vocabularies answer unknown tokens with the unknown id (end of text); a token
    // is known only when its id leads back to it.
    const auto id = tokenizer_.convertTokenToId(token);
    if (!id || tokenizer_.convertIdToToken(*id) != token) return std::nullopt;
    return id;
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int64_t id) const {
    return tokenizer_.convertIdToToken(id);
}

std::optional<std::string> WhisperTokenizerWrapper::dominantLanguage(const std::string& text) {
    // Letters counted per script family; the family with the most letters decides.
    std::map<std::string, size_t> counts;
    // Han and kana share one family so that mixed Japanese text is not divided against itself; a
    // single kana letter then turns the answer from Chinese to Japanese. 東京に行く counts five "cjk"
    // letters, two of them kana, and gives "ja".
    bool sawKana = false;
    for (char32_t c : text::toUtf32(text)) {
        const auto ch = static_cast<UChar32>(c);
        // Digits, spaces and punctuation have no vote, so a text made of these alone yields
        // nullopt.
        if (!u_isalpha(ch)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(ch, &status);
        if (U_FAILURE(status)) continue;
        std::string family;
        switch (script) {
            case USCRIPT_HAN: family = "cjk"; break;
            case USCRIPT_HIRAGANA:
            case USCRIPT_KATAKANA: family = "cjk"; sawKana = true; break;
            case USCRIPT_THAI: family = "th"; break;
            case USCRIPT_LAO: family = "lo"; break;
            case USCRIPT_MYANMAR: family = "my"; break;
            case USCRIPT_HANGUL: family = "ko"; break;
            case USCRIPT_CYRILLIC: family = "ru"; break;
            case USCRIPT_ARABIC: family = "ar"; break;
            case USCRIPT_GREEK: family = "el"; break;
            case USCRIPT_HEBREW: family = "he"; break;
            case USCRIPT_DEVANAGARI: family = "hi"; break;
            default: family = "en"; break;  // Latin and the rest: split on spaces
        }
        ++counts[family];
    }
    if (counts.empty()) return std::nullopt;
    // The map is sorted by family name and only a strictly larger count replaces the best, so ties
    // go to the name that sorts first: three "en" letters against three "ru" letters give "en".
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
    if (best->first == "cjk") return sawKana ? "ja" : "zh";
    return best->first;
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<int64_t>& tokenIds) const {
    // Special tokens are left out of the detection because texts such as <|en|> contain Latin
    // letters that would count towards "en". The split itself still receives the full sequence.
    std::vector<int64_t> textTokens;
    for (int64_t t : tokenIds)
        if (t < specialTokens_.specialTokenBegin) textTokens.push_back(t);
    const auto language = dominantLanguage(decode(textTokens));
    static const std::set<std::string> perCharacter = {"zh", "ja", "th", "lo", "my", "yue"};
    // Text without a detected language, such as bare numbers, falls through to the split on
    // spaces.
    if (language && perCharacter.count(*language)) return splitTokensOnUnicode(tokenIds);
    return splitTokensOnSpaces(tokenIds);
}

// Groups tokens until they decode to whole characters. A token may end in the middle of a UTF-8
// sequence, which decodes to U+FFFD. If a character is spread over two tokens, the first alone
// shows U+FFFD where the full text has the real character, so it waits; with the second added, the
// piece is complete and is emitted.
WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<int64_t>& tokens) const {
    constexpr char32_t replacement = 0xFFFD;
    const std::u32string full = text::toUtf32(decode(tokens));
    WordTokens out;
    std::vector<int64_t> pending;
    size_t offset = 0;
    for (int64_t id : tokens) {
        pending.push_back(id);
        const std::string piece = decode(pending);
        const std::u32string chars = text::toUtf32(piece);
        // `offset` counts the code points already emitted, so `offset + at` is the place of the
        // piece's first U+FFFD in the full text. If the full text has U+FFFD there too, it is real
        // output and waiting for more tokens would not resolve it.
        const auto at = chars.find(replacement);
        const bool complete =
            at == std::u32string::npos || (offset + at < full.size() && full[offset + at] == replacement);
        if (complete) {
            out.words.push_back(piece);
            out.wordTokens.push_back(pending);
            offset += chars.size();
            pending.clear();
        }
    }
    return out;
}

// Joins the complete-character pieces into words: " hel", "lo", "," becomes " hello" and ",". The
// leading space stays part of the word.
WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<int64_t>& tokens) const {
    const WordTokens sub = splitTokensOnUnicode(tokens);
    WordTokens out;
    const size_t n = std::min(sub.words.size(), sub.wordTokens.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& subword = sub.words[i];
        const auto& subTokens = sub.wordTokens[i];
        const bool special = !subTokens.empty() && subTokens.front() >= specialTokens_.specialTokenBegin;
        const bool withSpace = !subword.empty() && subword.front() == ' ';
        const std::u32string trimmed = text::toUtf32(text::trimWhitespace(subword));
        // Only a single code point in a Unicode punctuation category counts. A piece "..." has
        // three code points and joins the word before it, and symbols such as "+" are not in these
        // categories.
        const bool punctuation =
            trimmed.size() == 1 && (U_GET_GC_MASK(static_cast<UChar32>(trimmed[0])) & U_GC_P_MASK) != 0;
        // The check for an empty output makes the first piece open a word whatever it is, so
        // back() in the other branch has an element to extend.
        if (special || withSpace || punctuation || out.words.empty()) {
            out.words.push_back(subword);
            out.wordTokens.push_back(subTokens);
        } else {
            out.words.back() += subword;
            // The ids move along with the text, which keeps `words` and `wordTokens` the same
            // length.
            out.wordTokens.back().insert(out.wordTokens.back().end(), subTokens.begin(), subTokens.end());
        }
    }
    return out;
}

}  // namespace narvox
