#pragma once

#include <memory>
#include <string>

#include <unicode/ubidi.h>
#include <unicode/unistr.h>

namespace sonavel::test {

// Whether `words`, found at the end of `sentence`, are shown as a left-to-right paragraph shows
// them: the paragraph is left-to-right and each of their characters sits at level 0, in reading
// order, whatever the text before them holds (by the Unicode bidirectional algorithm, as a
// desktop's text renderer applies it).
inline ::testing::AssertionResult readsLeftToRight(const std::string& sentence, const std::string& words) {
    if (sentence.size() < words.size() || sentence.compare(sentence.size() - words.size(), words.size(), words) != 0)
        return ::testing::AssertionFailure() << "the sentence does not end with the words";
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(sentence);
    const int32_t from = text.length() - icu::UnicodeString::fromUTF8(words).length();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
    ubidi_setPara(bidi.get(), text.getBuffer(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_FAILURE(status)) return ::testing::AssertionFailure() << u_errorName(status);
    if (ubidi_getParaLevel(bidi.get()) != 0) return ::testing::AssertionFailure() << "the paragraph reads right to left";
    for (int32_t i = from; i < text.length(); ++i)
        if (ubidi_getLevelAt(bidi.get(), i) != 0)
            return ::testing::AssertionFailure() << "character " << i - from << " of the words is at level "
                                                 << int(ubidi_getLevelAt(bidi.get(), i));
    return ::testing::AssertionSuccess();
}

}  // namespace sonavel::test
