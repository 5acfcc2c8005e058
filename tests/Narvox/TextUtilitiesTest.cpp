/*
 * Checks the compression ratio used to tell looping output from ordinary speech, for token lists
 * and for text. The ratio is the uncompressed byte count divided by the deflated one, so
 * repetition pushes it up, and 2.4 is the dividing line used here. Token ratios are compared with
 * Python's zlib, run as a separate process, and text ratios with the sizes that rawDeflate
 * returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "Narvox/Utilities/TextUtilities.h"
#include "tests/Narvox/support/RealWhisperTokenizer.h"
#include "tests/support/TestSupport.h"

namespace {

using narvox::TextUtilities;

// Compressed size of the tokens as 32-bit little-endian integers, measured by Python's zlib
// with level 5 and a raw stream (window -15).
size_t pythonDeflateSize(const std::vector<int64_t>& tokens) {
    std::ostringstream list;
    for (size_t i = 0; i < tokens.size(); ++i) list << (i ? "," : "") << tokens[i];
    // The script is passed to the shell inside double quotes, so the Python code may use single
    // quotes only.
    const std::string script =
        "import struct,zlib\n"
        "t=[" + list.str() + "]\n"
        "c=zlib.compressobj(5, zlib.DEFLATED, -15)\n"
        "d=c.compress(struct.pack('<%di' % len(t), *t)) + c.flush()\n"
        "print(len(d))\n";
    std::string out;
    const int rc = sonavel::test::runCommand(sonavel::test::python3() + " -c \"" + script + "\"", &out);
    // A function that returns a value cannot use the ASSERT macros, so a failed command is
    // recorded here with its output.
    EXPECT_EQ(rc, 0) << out;
    return std::stoul(out);
}

std::vector<int64_t> repeated(const std::vector<int64_t>& phrase, int times) {
    std::vector<int64_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), phrase.begin(), phrase.end());
    return out;
}

TEST(CompressionRatio, TokenFormMatchesPythonZlibRawLevel5) {
    std::vector<int64_t> speechLike;
    uint32_t x = 12345;
    for (int i = 0; i < 180; ++i) {
        // A fixed seed and unsigned wrap-around give the same 180 ids on every run. The shift
        // discards the low bits, which repeat quickly in such a generator, and the remainder keeps
        // ids between 0 and 50256.
        x = x * 1103515245u + 12345u;
        speechLike.push_back(static_cast<int64_t>((x >> 8) % 50257));
    }
    // The empty list expects 0 and no division by zero, since even an empty deflate stream takes
    // up bytes. The last case covers a negative id and the largest 32-bit one.
    const std::vector<std::vector<int64_t>> cases = {
        {},
        {50258},
        {50258, 50259, 50359, 50364, 2425, 11, 1002, 13, 50414, 50257},
        speechLike,
        repeated({634, 1379, 257, 7284, 13}, 40),
        {-1, 0, 2147483647},
    };
    for (const auto& tokens : cases) {
        const size_t compressed = pythonDeflateSize(tokens);
        const float expected = static_cast<float>(tokens.size() * 4) / static_cast<float>(compressed);
        // Exact equality is meant: both sides divide the same whole numbers, so one byte of
        // difference in compressed size fails the test.
        EXPECT_EQ(TextUtilities::compressionRatio(tokens), expected) << "tokens: " << tokens.size();
    }
}

TEST(CompressionRatio, RepetitionExceedsTheDefaultThresholdAndSpeechDoesNot) {
    const auto looping = repeated({634, 1379, 257, 7284, 13}, 30);
    EXPECT_GT(TextUtilities::compressionRatio(looping), 2.4f);
    // Ten different ids, 40 bytes, leave the compressor almost nothing to match.
    const std::vector<int64_t> sentence = {440, 1856, 7964, 16553, 35310, 670, 262, 16931, 3290, 13};
    EXPECT_LT(TextUtilities::compressionRatio(sentence), 2.4f);
}

// Half a minute of fast Portuguese, accents and all, through the real tokenizer: a window of ordinary
// speech is not taken for a loop, and the same window looping on one sentence is, in both forms.
TEST(CompressionRatio, APortugueseWindowAndItsLoop) {
    const auto tokenizer = narvox::test::realWhisperTokenizer();
    const std::string speech =
        " Então, pessoal, a ideia hoje é a gente fechar o planejamento do trimestre, revisar os números de"
        " vendas que vieram abaixo do esperado em outubro, e decidir se vamos contratar mais duas pessoas para"
        " o time de suporte, porque a fila de chamados está crescendo muito e os clientes estão reclamando da"
        " demora nas respostas. Eu conversei com a Fernanda ontem e ela acha que dá para resolver com"
        " automação, mas eu não tenho certeza, então queria ouvir vocês antes de a gente bater o martelo.";
    const auto tokens = tokenizer->encode(speech);
    // Guards the premise that this is a long window, as a short list would stay under the
    // threshold easily.
    ASSERT_GT(tokens.size(), 100u);
    EXPECT_LT(TextUtilities::compressionRatio(tokens), 2.4f);
    EXPECT_LT(TextUtilities::compressionRatio(speech), 2.4f);

    std::string loop;
    for (int i = 0; i < 5; ++i) loop += " Vamos começar a reunião, então, com a pauta de ação.";
    EXPECT_GT(TextUtilities::compressionRatio(tokenizer->encode(loop)), 2.4f);
    EXPECT_GT(TextUtilities::compressionRatio(loop), 2.4f);
}

TEST(CompressionRatio, TextForm) {
    // Empty text gives infinity, unlike the empty token list above, which gives 0; callers that
    // compare with a threshold will see the two differ.
    EXPECT_TRUE(std::isinf(TextUtilities::compressionRatio(std::string())));
    std::string loop;
    for (int i = 0; i < 50; ++i) loop += "thank you for watching. ";
    EXPECT_GT(TextUtilities::compressionRatio(loop), 2.4f);
    const std::string text = "And so my fellow Americans";
    const auto compressed = TextUtilities::rawDeflate(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Both sizes are in bytes, so an accented letter in UTF-8 counts as more than one.
    EXPECT_EQ(TextUtilities::compressionRatio(text),
              static_cast<float>(text.size()) / static_cast<float>(compressed.size()));
}

}  // namespace
