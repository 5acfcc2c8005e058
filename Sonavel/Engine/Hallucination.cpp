/*
 * Measures how much of a stretch of samples is voiced and judges whether a segment's text is
 * invented. isJunk folds the text once, then tests it for known phrases, the model's own scores, a
 * lone filler and heavy repetition, stopping at the first match.
 */
#include "Sonavel/Engine/Hallucination.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace sonavel {

float voicedSeconds(const float* samples, std::size_t count) {
    if (count == 0) return 0;
    std::size_t voiced = 0;
    for (std::size_t first = 0; first < count; first += 1600) {
        std::size_t n = std::min<std::size_t>(1600, count - first);
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += samples[first + i] * samples[first + i];
        if (std::sqrt(sum / float(n)) > 0.01f) ++voiced;
    }
    // A short last window counts as a full 0.1 s: 1,700 loud samples make two windows and give
    // 0.2.
    return float(voiced) * 0.1f;
}

std::string Hallucination::fold(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    u.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Decomposition splits "ç" into "c" and a combining mark, the loop drops the mark, and NFC
    // recomposes the rest, so "Transcrição" ends as "transcricao". Without the normalizers the
    // text is only lower-cased.
    if (U_SUCCESS(status)) {
        icu::UnicodeString decomposed = nfd->normalize(u, status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString stripped;
            for (int32_t i = 0; i < decomposed.length();) {
                UChar32 c = decomposed.char32At(i);
                if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
                i += U16_LENGTH(c);
            }
            u = nfc->normalize(stripped, status);
        }
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

const std::vector<std::string>& Hallucination::junk() {
    static const std::vector<std::string> phrases = {
        "legendas pela comunidade amara.org",
        "amara.org",
        "inscreva-se",
        "se inscreva no canal",
        "legenda adriana zanotto",
        "obrigado por assistir",
        "transcrição e legendas",
        "legendado por",
        "legenda por",
        "legendas por",
    };
    return phrases;
}

const std::vector<std::string>& Hallucination::fillers() {
    // Compared with folded text but not folded themselves, so entries must be lower case, without
    // accents or punctuation.
    static const std::vector<std::string> words = {"e ai", "uh",  "hum", "hm",  "hmm",      "ah",      "eh",
                                                   "uhum", "aham", "oi", "tchau", "obrigado", "obrigada"};
    return words;
}

bool Hallucination::isJunk(const std::string& text, float noSpeech, float logprob) {
    // Folded once, on first use; unfolded, an accented phrase would never match the folded text.
    static const std::vector<std::string> foldedJunk = [] {
        std::vector<std::string> v;
        for (const auto& p : junk()) v.push_back(fold(p));
        return v;
    }();
    static const std::set<std::string> fillerSet(fillers().begin(), fillers().end());

    const std::string n = fold(text);
    for (const auto& phrase : foldedJunk) {
        if (n.find(phrase) != std::string::npos) return true;
    }
    // Both scores must be bad: 0.7 with -0.5 goes on to the tests below.
    if (noSpeech > 0.6f && logprob < -1.0f) return true;

    icu::UnicodeString u = icu::UnicodeString::fromUTF8(n);
    icu::UnicodeString letters;
    std::vector<std::string> words;
    icu::UnicodeString word;
    auto flush = [&] {
        if (word.isEmpty()) return;
        std::string w;
        word.toUTF8String(w);
        words.push_back(std::move(w));
        word.remove();
    };
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        bool letter = u_isalpha(c);
        // Punctuation ends a word but leaves no space in letters: "uh-hum" gives the words "uh"
        // and "hum", but the letters "uhhum".
        if (letter || c == ' ') letters.append(c);
        if (letter) word.append(c);
        else flush();
        i += U16_LENGTH(c);
    }
    flush();
    std::string lettersText;
    letters.toUTF8String(lettersText);
    auto b = lettersText.find_first_not_of(' ');
    lettersText = b == std::string::npos ? std::string() : lettersText.substr(b, lettersText.find_last_not_of(' ') - b + 1);
    // The whole text must be a filler: "Tchau!" is dropped, "tchau pessoal" is not.
    if (fillerSet.count(lettersText)) return true;

    if (words.size() < 8) return false;
    std::set<std::string> distinct(words.begin(), words.end());
    // Junk when under a quarter of the words are distinct: two distinct among eight stay (8 < 8
    // fails), two among nine go.
    return distinct.size() * 4 < words.size();
}

}  // namespace sonavel
