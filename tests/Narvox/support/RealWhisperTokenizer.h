/*
 * Gives tests one shared, read-only tokenizer, built from the fixture folder on the first call.
 */
#pragma once

#include <memory>

#include "Narvox/Core/WhisperTokenizerWrapper.h"
#include "TessarCore/AutoTokenizerWrapper.h"
#include "tests/support/TestSupport.h"

namespace narvox::test {

// The multilingual Whisper tokenizer of the shared fixtures, loaded once per test process.
inline std::shared_ptr<const WhisperTokenizerWrapper> realWhisperTokenizer() {
    // Initialisation of a static local is thread-safe, so concurrent first callers still load
    // once.
    static const std::shared_ptr<const WhisperTokenizerWrapper> tokenizer = [] {
        const auto folder = sonavel::test::sharedDataDir() / "whisper-multilingual-tokenizer";
        // Lives only until this initialiser returns, like the hub that uses its path.
        sonavel::test::TempDir cache;
        tessar::HubApiWrapper hub(cache.path(), std::string(""), std::string("http://127.0.0.1:1"));
        return std::make_shared<const WhisperTokenizerWrapper>(tessar::AutoTokenizerWrapper::fromModelFolder(folder, hub),
                                                               folder);
    }();
    return tokenizer;
}

}  // namespace narvox::test
