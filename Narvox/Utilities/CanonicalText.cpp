/*
 * Brings UTF-8 text to Unicode NFC through ICU, so that two spellings of the same characters
 * compare equal as plain bytes.
 */
#include "Narvox/Utilities/CanonicalText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace narvox {

std::string canonicalForm(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return text;
    // Cleared before the next call, because ICU functions return at once when the status passed in
    // already holds a failure.
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    return canonicalForm(a) == canonicalForm(b);
}

}  // namespace narvox
