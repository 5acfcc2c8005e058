/*
 * Tests a complete tokenizer loaded from the multilingual Whisper configuration and vocabulary
 * files in the shared test data. Most tests read one tokenizer that is built on first use; the
 * wrapper test builds its own. Encoding is compared with ids computed by a Python script run as a
 * child process, so that test needs a working Python 3. The other tests rely on known ids, on
 * round trips through encode and decode, and on several threads encoding at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/External/Tokenizers/LlamaPreTrainedTokenizer.h"
#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"
#include "TessarCore/TokenizerWrapper.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>

using tessar::Config;
using tessar::PreTrainedTokenizer;
using sonavel::test::readFile;

namespace {

const std::filesystem::path& whisperDir() {
    static const std::filesystem::path dir =
        sonavel::test::sharedDataDir() / "whisper-multilingual-tokenizer";
    return dir;
}

// Built once: every test only reads it.
const PreTrainedTokenizer& whisper() {
    // Initialisation of a function-level static is thread-safe and happens at the first call. If
    // loading throws, nothing is stored and the next call tries again. The pointer lives until the
    // program ends, so the returned reference stays valid in every test.
    static const auto tokenizer = [] {
        const Config config = tessar::configFromJSONText(readFile(whisperDir() / "tokenizer_config.json"));
        const Config data = tessar::configFromJSONText(readFile(whisperDir() / "tokenizer.json"));
        return std::make_unique<PreTrainedTokenizer>(config, data, /*strict=*/true);
    }();
    return *tokenizer;
}

}  // namespace

TEST(WhisperTokenizer, KnownIdsAndSpecialTokens) {
    const PreTrainedTokenizer& t = whisper();
    EXPECT_EQ(t.convertTokenToId("<|endoftext|>"), 50257);
    EXPECT_EQ(t.convertTokenToId("<|startoftranscript|>"), 50258);
    EXPECT_EQ(t.convertTokenToId("<|en|>"), 50259);
    EXPECT_EQ(t.convertTokenToId("<|pt|>"), 50267);
    EXPECT_EQ(t.convertTokenToId("<|transcribe|>"), 50359);
    EXPECT_EQ(t.convertTokenToId("<|notimestamps|>"), 50363);
    EXPECT_EQ(t.convertTokenToId("<|0.00|>"), 50364);
    // The timestamps from 0.00 to 30.00 span 1500 ids, so one id is 0.02 seconds. By the same
    // count <|1.00|> is 50364 + 50 = 50414, the id used in the decoding test.
    EXPECT_EQ(t.convertTokenToId("<|30.00|>"), 51864);
    EXPECT_EQ(t.convertIdToToken(50364), "<|0.00|>");
    EXPECT_EQ(t.convertIdToToken(1000000), std::nullopt);
    // End, begin and unknown all share one id, so an unknown token cannot be told from the end of
    // text by its id.
    EXPECT_EQ(t.eosTokenId(), 50257);
    EXPECT_EQ(t.bosTokenId(), 50257);
    EXPECT_EQ(t.unknownTokenId(), 50257);
    // The post-processor's template wraps encoded text.
    EXPECT_EQ(t.encode("", true), (std::vector<int64_t>{50258, 50363, 50257}));
    EXPECT_TRUE(t.encode("", false).empty());
}

namespace {

// Texts a Portuguese meeting recorder meets.
const std::vector<std::string> kTexts = {
    "Olá, tudo bem? A reunião começa às 10h.",
    "informação, ação, coração, eleição",
    "informac\u0327a\u0303o e ac\u0327a\u0303o decompostas",
    "  dois espaços no início e  duplos   no meio ",
    "linha um\nlinha dois\r\n\nfim\t tab",
    "会议记录 日本語のテキスト 한국어",
    "👍🏽 ótimo 🎉 família 👨‍👩‍👧 ok",
    "R$ 1.234,56 em 2024-09-15 às 14:30; pi é 3,14159 e 42%",
    "\u201cAspas\u201d, (parênteses) [colchetes] \u2014 travessão\u2026 reticências!? #tag @nome",
    "fale em <|en|> por favor<|endoftext|> e <|pt|><|0.00|>",
    "don't it's we'll I'm they've you're he'd O'Brien",
    "",
    " ",
    "\n",
};

// Sends the texts as one JSON array on the script's standard input, with the tokenizer directory
// as its argument, and expects one JSON array of id lists back, in the same order.
std::vector<std::vector<int64_t>> referenceIds(const std::vector<std::string>& texts) {
    sonavel::test::TempDir dir;
    {
        // The inner scope closes the stream, which flushes the file before the command below reads
        // it.
        std::ofstream out(dir / "texts.json", std::ios::binary);
        out << nlohmann::json(texts).dump();
    }
    const std::string script =
        (std::filesystem::path(SONAVEL_SOURCE_DIR) / "tests/TessarCore/Tokenizers/whisper_reference.py")
            .string();
    std::string output;
    // The single quotes keep paths that contain spaces in one piece for the shell.
    const int status =
        sonavel::test::runCommand(sonavel::test::python3() + " '" + script + "' '" + whisperDir().string() +
                                      "' < '" + (dir / "texts.json").string() + "'",
                                  &output);
    // A failed script is only recorded here, with its output. Parsing goes on and throws if that
    // output is not valid JSON.
    EXPECT_EQ(status, 0) << output;
    return nlohmann::json::parse(output).get<std::vector<std::vector<int64_t>>>();
}

}  // namespace

TEST(WhisperTokenizer, EncodesLikeTheRankReference) {
    const auto expected = referenceIds(kTexts);
    // Fatal, because the loop indexes both lists with the same counter.
    ASSERT_EQ(expected.size(), kTexts.size());
    for (size_t i = 0; i < kTexts.size(); ++i) {
        EXPECT_EQ(whisper().encode(kTexts[i], false), expected[i]) << "text: " << kTexts[i];
    }
}

TEST(WhisperTokenizer, DecodeGivesTheTextBack) {
    for (const std::string& text : kTexts) {
        // This holds only for texts that decoding does not tidy. Decoding turns " ," into ",", so
        // a sample with a space before a comma could not come back unchanged.
        EXPECT_EQ(whisper().decode(whisper().encode(text, false)), text);
    }
    // NFC and NFD spellings stay what they were: nothing normalises them on the way.
    const auto nfc = whisper().encode("ção", false);
    const auto nfd = whisper().encode("c\u0327a\u0303o", false);
    EXPECT_NE(nfc, nfd);
    EXPECT_EQ(whisper().decode(nfd), "c\u0327a\u0303o");
}

TEST(WhisperTokenizer, DecodesSpecialAndTimestampTokens) {
    const PreTrainedTokenizer& t = whisper();
    std::vector<int64_t> ids = {50258, 50267, 50359, 50364};
    for (int64_t id : t.encode(" Bom dia a todos.", false)) ids.push_back(id);
    ids.push_back(50414);  // <|1.00|>
    ids.push_back(50257);
    EXPECT_EQ(t.decode(ids),
              "<|startoftranscript|><|pt|><|transcribe|><|0.00|> Bom dia a todos.<|1.00|><|endoftext|>");
    // Timestamps are added tokens but not special: skipping specials keeps them.
    EXPECT_EQ(t.decode(ids, true), "<|0.00|> Bom dia a todos.<|1.00|>");
    // The clean-up of spaces before punctuation applies to decoded text.
    EXPECT_EQ(t.decode(t.encode("ok , tudo bem . Is n't it", false)), "ok, tudo bem. Isn't it");
    // A byte-level run cut inside a character ends in U+FFFD; unknown ids are dropped.
    const auto accented = t.encode("ã", false);
    ASSERT_FALSE(accented.empty());
    // The first token alone covers only part of the character when it was split over several
    // tokens, and the unknown id after it must add nothing.
    std::vector<int64_t> cut = {accented.front(), 999999};
    if (accented.size() == 1) {
        // One token for the whole character: cut the character by its own bytes instead.
        cut = {*t.convertTokenToId("\xC3\x83")};
    }
    // U+FFFD takes three bytes in UTF-8, so the last three bytes of the output are compared.
    EXPECT_EQ(t.decode(cut).substr(t.decode(cut).size() - 3), "\xEF\xBF\xBD");
}

TEST(WhisperTokenizer, LiteralSpecialTokensInTextAreSplitOff) {
    const PreTrainedTokenizer& t = whisper();
    const std::vector<std::string> word = t.tokenize("diga");
    std::vector<std::string> expected = word;
    expected.push_back("<|en|>");
    for (const std::string& token : t.tokenize("agora")) expected.push_back(token);
    // The text on each side of the special token must give the same tokens as when it is tokenized
    // alone, so the expected list is put together from separate calls.
    EXPECT_EQ(t.tokenize("diga<|en|>agora"), expected);
    EXPECT_EQ(t.encode("<|en|>", false), (std::vector<int64_t>{50259}));
    // A longer added token wins over a shorter one at the same place.
    EXPECT_EQ(t.encode("<|endoftext|>", false), (std::vector<int64_t>{50257}));
    // Built by hand from the ids the template adds: two in front of the text and one behind it.
    std::vector<int64_t> wrapped = {50258, 50363};
    for (int64_t id : t.encode("diga", false)) wrapped.push_back(id);
    wrapped.push_back(50257);
    EXPECT_EQ(t.encode("diga", true), wrapped);
}

TEST(WhisperTokenizer, WrapperForwardsAndIsSharedAcrossThreads) {
    const Config config = tessar::configFromJSONText(readFile(whisperDir() / "tokenizer_config.json"));
    const Config data = tessar::configFromJSONText(readFile(whisperDir() / "tokenizer.json"));
    const tessar::TokenizerWrapper wrapper(
        tessar::PreTrainedTokenizerClasses::make(config, data, /*strict=*/true));
    const tessar::TokenizerWrapper copy = wrapper;
    const std::vector<int64_t> expected = wrapper.encode("Olá mundo, ação!");
    EXPECT_EQ(wrapper.decode(expected, true), "Olá mundo, ação!");
    EXPECT_EQ(wrapper.decode(expected), wrapper.decode(expected, false));
    // A token missing from the vocabulary comes back as the unknown token's id, 50257, not as an
    // empty optional.
    EXPECT_EQ(wrapper.convertTokensToIds({"<|en|>", "no such token"}),
              (std::vector<std::optional<int64_t>>{50259, 50257}));
    std::vector<std::thread> threads;
    // Four threads make 80 encodings in all. They may find mismatches at the same moment, so the
    // counter is atomic and is checked once, on the main thread.
    std::atomic<int> mismatches = 0;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                if (copy.encode("Olá mundo, ação!") != expected) ++mismatches;
            }
        });
    }
    // Joining must come before the counter is read. It also keeps the locals captured by reference
    // alive while the threads run, and destroying a thread that was not joined would terminate the
    // program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
}
