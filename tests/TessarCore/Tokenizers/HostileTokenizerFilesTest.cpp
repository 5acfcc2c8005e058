/*
 * Loads damaged tokenizer files and runs whatever loads through encoding and decoding. Four small
 * valid pairs of configuration and data are the starting points; damage() edits them as JSON and,
 * in some rounds, damageBytes() then edits the serialized text. The texts take two routes, through
 * files in a folder and directly through the parser and the class table, and use() exercises the
 * result. One generator runs through all the helpers, so adding or removing a draw changes the
 * rounds that follow it. A std::exception is an accepted outcome on both routes; any other
 * exception fails the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessarCore/AutoTokenizerWrapper.h"
#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "TessarCore/External/Tokenizers/LlamaPreTrainedTokenizer.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Tokenizer files of each model kind, small enough to load thousands of times.
std::vector<std::pair<json, json>> tokenizerFiles() {
    json byteVocab = json::object();
    // The key is the byte's printable symbol and the id is the byte's own value, so ids 0 to 255
    // are taken. The two merge results follow as 256 and 257, and the added token below gets 258.
    for (int b = 0; b < 256; ++b) byteVocab[std::string(tessar::byte_alphabet::symbol(uint8_t(b)))] = b;
    byteVocab["ab"] = 256;
    byteVocab["abc"] = 257;
    // Each pair is the configuration first, then the data. In the braced form a list becomes a
    // JSON object only if each element is a pair that starts with a string; the extra brace level
    // around the added token therefore makes an array of one object.
    return {
        {json::parse(R"({"tokenizer_class": "WhisperTokenizer", "unk_token": "<|endoftext|>",
                         "bos_token": "<|endoftext|>", "eos_token": {"content": "<|endoftext|>"}})"),
         {{"added_tokens", {{{"id", 258}, {"content", "<|endoftext|>"}, {"special", true}}}},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
          {"post_processor", {{"type", "ByteLevel"}}},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model", {{"type", "BPE"}, {"vocab", byteVocab}, {"merges", {"a b", "ab c"}}}}}},
        {json::parse(R"({"tokenizer_class": "LlamaTokenizerFast", "unk_token": "<unk>", "bos_token": "<s>",
                         "eos_token": {"content": "</s>"}, "legacy": false, "add_bos_token": true})"),
         json::parse(R"({
           "added_tokens": [{"id": 1, "content": "<s>", "special": true}, {"id": 2, "content": "</s>", "special": true}],
           "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
                          {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
           "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\s+"}, "behavior": "Isolated"},
           "post_processor": {"type": "TemplateProcessing",
             "single": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}],
             "pair": [{"Sequence": {"id": "A"}}, {"Sequence": {"id": "B"}}],
             "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
           "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
                       {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
           "model": {"type": "BPE", "byte_fallback": true, "fuse_unk": true,
             "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "▁": 3, "▁a": 4, "b": 5, "▁b": 6, "a": 7, "<0x41>": 8},
             "merges": ["▁ a", "▁ b"]}})")},
        {json::parse(R"({"tokenizer_class": "BertTokenizer", "do_lower_case": true, "unk_token": "[UNK]"})"),
         json::parse(R"({
           "normalizer": {"type": "BertNormalizer", "lowercase": true, "strip_accents": null},
           "pre_tokenizer": {"type": "BertPreTokenizer"},
           "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
           "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
           "added_tokens": [{"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
           "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
             "max_input_chars_per_word": 100,
             "vocab": {"[UNK]": 0, "[CLS]": 2, "[SEP]": 3, "un": 4, "##aff": 5, "##able": 6, "hello": 7, ",": 8}}})")},
        {json::parse(R"({"tokenizer_class": "T5Tokenizer", "unk_token": "<unk>", "eos_token": "</s>"})"),
         json::parse(R"({
           "normalizer": {"type": "NFKC"},
           "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true},
           "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 1]},
           "decoder": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true},
           "added_tokens": [{"id": 2, "content": "</s>", "special": true}],
           "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["<s>", 0], ["</s>", 0],
             ["▁", -1], ["▁ab", -1.5], ["cd", -2], ["a", -5], ["b", -5], ["c", -5], ["d", -5]]}})")},
    };
}

// Values a damaged or hostile file may hold in place of any other.
json hostileValue(std::mt19937_64& rng) {
    static const std::vector<json> values = [] {
        // The numbers sit on edges: 255, 256 and 258 are ids of the byte-level vocabulary above,
        // and others pass the 32-bit or signed 64-bit range. Among the strings are unclosed or
        // backtracking regexes and byte sequences that are not valid UTF-8. The explicit length 3
        // keeps the NUL inside "a\0b". The short arrays look like merges or scored vocabulary
        // entries with a wrong type or order.
        std::vector<json> v = {nullptr, true, false, 0, -1, 1, 2, 255, 256, 258, 1 << 20, int64_t(1) << 31,
                               int64_t(1) << 40, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0.5, -0.5,
                               1e308, -1e308, 3.0, "", " ", "a", "a b", "a b c", "ab", "<unk>", "<s>", "</s>", "▁",
                               "##", "[UNK]", "(", ")", "[", "\\", "(?:", "(a*)*b", "\\p{", "a{99999}", "\\1",
                               std::string(5000, 'a'), "\xed\xa0\x80", "\xff\xfe", "\xc3", std::string("a\0b", 3),
                               json::array(), json::object(), json::array({json::array({json::array()})}),
                               json::array({"a", "b"}), json::array({1, "a"}), json::array({"a", 1}),
                               json::array({"a", -1.0}), json::array({-1, "a"}), json::array({nullptr, nullptr})};
        // Each stage name also comes as an object with nothing but its type, so a stage that needs
        // further fields meets their absence.
        for (const char* type : {"BPE", "WordPiece", "Unigram", "ByteLevel", "Whitespace", "WhitespaceSplit", "Split",
                                 "Metaspace", "Sequence", "Punctuation", "Digits", "BertPreTokenizer",
                                 "TemplateProcessing", "RobertaProcessing", "BertProcessing", "Replace", "NFC",
                                 "NFKC", "NFD", "NFKD", "Lowercase", "Strip", "StripAccents", "Prepend", "Precompiled",
                                 "BertNormalizer", "ByteFallback", "Fuse", "CTC", "WordPieceDecoder"})
            v.push_back(json{{"type", type}});
        return v;
    }();
    return values[rng() % values.size()];
}

// Every value in the document, so one can be picked at random.
void collect(json& node, std::vector<json*>& out) {
    // The node goes in before its children, so the list is never empty and the root itself can be
    // picked. The pointers lead into the document and hold only until its shape changes.
    out.push_back(&node);
    if (node.is_object()) {
        for (auto& [key, member] : node.items()) collect(member, out);
    } else if (node.is_array()) {
        for (auto& element : node) collect(element, out);
    }
}

// Makes at most one edit, at a node drawn evenly from the whole document. The nodes are collected
// anew on each call because an earlier edit may have moved or removed them. Some edits need an
// object or array and leave other nodes as they are.
void damage(json& document, std::mt19937_64& rng) {
    std::vector<json*> nodes;
    collect(document, nodes);
    json& node = *nodes[rng() % nodes.size()];
    // Most of these occur in the files above, so the edit often replaces a real field; a few, such
    // as "offsets" and "processors", do not occur there and are always additions.
    static const std::vector<std::string> keys = {"type", "vocab", "merges", "model", "added_tokens", "id",
                                                  "content", "pattern", "String", "Regex", "single", "pair",
                                                  "special_tokens", "ids", "tokens", "sep", "cls", "unk_id",
                                                  "unk_token", "prepend", "replacement", "decoders",
                                                  "normalizers", "pretokenizers", "processors", "prefix",
                                                  "behavior", "legacy", "byte_fallback", "tokenizer_class",
                                                  "eos_token", "bos_token", "start", "stop", "offsets"};
    switch (rng() % 6) {
        case 0:
            node = hostileValue(rng);
            break;
        case 1:
            // Overwrites the member if the key exists and adds it otherwise. The right side of an
            // assignment is evaluated first, so the value is drawn before the key.
            if (node.is_object()) node[keys[rng() % keys.size()]] = hostileValue(rng);
            else node = hostileValue(rng);
            break;
        case 2:
            if (node.is_object() && !node.empty()) {
                auto it = node.begin();
                // Adding an offset to a JSON object's iterator throws, so it is advanced step by
                // step.
                std::advance(it, long(rng() % node.size()));
                node.erase(it);
            }
            break;
        case 3:
            if (node.is_array()) node.push_back(hostileValue(rng));
            break;
        case 4:
            // A list grown far past its use: one element many times.
            if (node.is_array() && !node.empty()) {
                // A copy, not a reference: the pushes can reallocate the array and move its
                // elements.
                const json copy = node[rng() % node.size()];
                for (int i = 0; i < 2000; ++i) node.push_back(copy);
            }
            break;
        default:
            // Can leave a pair with one item, such as a vocabulary entry without its score.
            if (node.is_array() && !node.empty()) node.erase(node.begin() + long(rng() % node.size()));
            break;
    }
}

// Byte damage on the text: what a cut download or a bad disk leaves.
void damageBytes(std::string& text, std::mt19937_64& rng) {
    switch (rng() % 3) {
        case 0:
            // The + 1 lets the length be anything from zero to the full size; a cut can fall
            // inside a multi-byte character.
            text.resize(rng() % (text.size() + 1));
            break;
        case 1:
            // One to four bytes are overwritten. The check for empty text also keeps the remainder
            // below from dividing by zero.
            for (int i = 0, n = 1 + int(rng() % 4); i < n && !text.empty(); ++i)
                text[rng() % text.size()] = char(rng() % 256);
            break;
        default:
            // Inserts one to three copies of one of the seven characters in the literal, at any
            // position including the end.
            text.insert(rng() % (text.size() + 1), std::string(1 + rng() % 3, "[{\"\\,:0"[rng() % 7]));
            break;
    }
}

// Discards the results: only returning normally or throwing matters here. Errors pass to the
// caller, which decides what they mean.
void use(const tessar::Tokenizer& tokenizer) {
    // The 300 letters exceed the 100-character word limit of the WordPiece data, and "\xff\xc3" is
    // not valid UTF-8.
    for (const std::string& text : std::vector<std::string>{"Hello, world", "abc ab unaffable", "é ü 中文 \xf0\x9f\x98\x80",
                                                             "<s> a </s>", "  \n\t ", "\xff\xc3", std::string(300, 'a')}) {
        const auto ids = tokenizer.encode(text);
        (void)tokenizer.decode(ids);
        (void)tokenizer.decode(ids, true);
        (void)tokenizer.tokenize(text);
    }
    // 257 and 258 are the last ids of the byte-level data and 259 is the first past them; the rest
    // are small, negative or far out of range.
    const std::vector<int64_t> strange = {-1, 0, 1, 2, 257, 258, 259, int64_t(1) << 40,
                                          std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    (void)tokenizer.decode(strange);
    (void)tokenizer.decode(strange, true);
    for (int64_t id : strange) (void)tokenizer.convertIdToToken(id);
}

}  // namespace

// Damaged tokenizer files, each as the loaders meet it (from a folder, and through the class its
// configuration names): each loads and works, or fails with an error; never a crash or a sanitizer report.
TEST(HostileTokenizerFiles, DamagedFilesLoadAndTokenizeOrFailCleanly) {
    sonavel::test::TempDir dir;
    // The URL given to the hub is on the loopback interface, so a request sent to it stays on this
    // machine.
    tessar::HubApiWrapper hub(dir.path() / "cache", std::string(""), std::string("http://127.0.0.1:1"));
    // The standard fixes this engine's sequence for a given seed but not the results of its
    // distribution classes; the helpers take plain remainders instead.
    std::mt19937_64 rng(20261220);
    const auto bases = tokenizerFiles();
    int loaded = 0, refused = 0;
    for (int round = 0; round < 480; ++round) {
        // Copies the pair, so damage does not carry over into later rounds. 480 rounds over four
        // pairs give each 120.
        auto [config, data] = bases[size_t(round) % bases.size()];
        // One to three edits, of which about one in four hits the configuration.
        for (int n = 0, count = 1 + int(rng() % 3); n < count; ++n) damage(rng() % 4 == 0 ? config : data, rng);
        // A strict dump throws on strings that are not valid UTF-8, which hostileValue() can
        // supply. With replace they become U+FFFD, so raw bad bytes reach the text only through
        // damageBytes().
        std::string configText = config.dump(-1, ' ', false, json::error_handler_t::replace);
        std::string dataText = data.dump(-1, ' ', false, json::error_handler_t::replace);
        if (rng() % 5 == 0) damageBytes(rng() % 2 ? dataText : configText, rng);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + configText.substr(0, 300) + "\n" +
                     dataText.substr(0, 600));
        // Eight is a multiple of the four pairs, so a folder is reused for the same kind of
        // tokenizer.
        const fs::path folder = dir / ("m" + std::to_string(round % 8));
        sonavel::test::writeFile(folder / "tokenizer_config.json", configText);
        sonavel::test::writeFile(folder / "tokenizer.json", dataText);
        try {
            const auto wrapper = tessar::AutoTokenizerWrapper::fromModelFolder(folder, hub);
            // Inside the try, so a tokenizer that loads but throws while working counts as
            // refused.
            use(*wrapper.impl());
            ++loaded;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "");
            ++refused;
        }
        // The second route takes the same texts without the folder. Its outcome is not counted;
        // only an exception of another type or a crash would show.
        try {
            const auto parsedConfig = tessar::configFromJSONText(configText);
            const auto parsedData = tessar::configFromJSONText(dataText);
            use(*tessar::PreTrainedTokenizerClasses::make(parsedConfig, parsedData));
        } catch (const std::exception&) {
        }
    }
    // Both outcomes were exercised, or the damage missed what matters.
    EXPECT_GT(loaded, 40);
    // A completed round raises exactly one of the counters, so together they make 480.
    EXPECT_GT(refused, 40);
}
