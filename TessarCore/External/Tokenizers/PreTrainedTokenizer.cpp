/*
 * Picks and builds the vocabulary model a configuration names, and runs text through the stages
 * around it in both directions. Encoding cuts the text at the added tokens, normalises and
 * pre-tokenizes the sections between them, gives the pieces to the model, post-processes the
 * tokens and looks up their ids. Decoding maps ids back to tokens, runs the decoder, joins the
 * result and cleans up spaces. The constructor sets up all the state these steps share, and the
 * methods after it are const and only read it.
 */
#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "TessarCore/External/Tokenizers/BPETokenizer.h"
#include "TessarCore/External/Tokenizers/BertTokenizer.h"
#include "TessarCore/External/Tokenizers/StringSplitting.h"
#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/External/Tokenizers/UnigramTokenizer.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace TokenizerModel {

namespace {

using ModelFactory =
    std::function<std::unique_ptr<TokenizingModel>(const Config&, const Config&, const AddedTokens&)>;

// Wraps a model constructor in one common signature so that different classes fit in one table.
// Model must derive from TokenizingModel and accept these three arguments.
template <typename Model>
ModelFactory factory() {
    return [](const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens) {
        return std::make_unique<Model>(tokenizerConfig, tokenizerData, addedTokens);
    };
}

// The table is built on the first call and then shared. Initialisation of a function-local static
// is thread-safe, so tokenizers may be built concurrently.
const std::unordered_map<std::string, ModelFactory>& knownTokenizers() {
    static const std::unordered_map<std::string, ModelFactory> table = {
        {"BertTokenizer", factory<BertTokenizer>()},
        {"CodeGenTokenizer", factory<BPETokenizer>()},
        {"CodeLlamaTokenizer", factory<BPETokenizer>()},
        {"CohereTokenizer", factory<BPETokenizer>()},
        {"DistilbertTokenizer", factory<BertTokenizer>()},
        {"DistilBertTokenizer", factory<BertTokenizer>()},
        {"FalconTokenizer", factory<BPETokenizer>()},
        {"GemmaTokenizer", factory<BPETokenizer>()},
        {"GPT2Tokenizer", factory<BPETokenizer>()},
        {"LlamaTokenizer", factory<BPETokenizer>()},
        {"RobertaTokenizer", factory<BPETokenizer>()},
        {"T5Tokenizer", factory<T5Tokenizer>()},
        {"TokenizersBackend", factory<BPETokenizer>()},
        {"PreTrainedTokenizer", factory<BPETokenizer>()},
        {"Qwen2Tokenizer", factory<BPETokenizer>()},
        {"WhisperTokenizer", factory<BPETokenizer>()},
        {"XLMRobertaTokenizer", factory<UnigramTokenizer>()},
    };
    return table;
}

}  // namespace

std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict) {
    std::optional<std::string> tokenizerClass = tokenizerConfig["tokenizerClass"].string();
    // A missing class is an error even when strict is off; the fallback below covers only a name
    // that is present but not in the table.
    if (!tokenizerClass) throw TokenizerError::missingTokenizerClassInConfig();
    // The slow and fast variants share one entry: "LlamaTokenizerFast" is looked up as
    // "LlamaTokenizer". The shortened name is also the one in the error and the warning.
    const std::string name = unicode::replaceAll(*tokenizerClass, "Fast", "");
    const auto& table = knownTokenizers();
    auto found = table.find(name);
    if (found == table.end()) {
        if (strict) throw TokenizerError::unsupportedTokenizer(name);
        std::printf(
            "Warning: Tokenizer model class %s is not registered, falling back to a standard BPE "
            "implementation.\n",
            name.c_str());
        std::fflush(stdout);
        return std::make_unique<BPETokenizer>(tokenizerConfig, tokenizerData, addedTokens);
    }
    return found->second(tokenizerConfig, tokenizerData, addedTokens);
}

}  // namespace TokenizerModel

namespace {

// What the added-token pattern needs to know of one token. The strip flags say whether whitespace
// before or after the token is swallowed with it.
struct AddedTokenRecord {
    std::string content;
    bool lstrip = false;
    bool rstrip = false;
    size_t length = 0;  // in characters
};

}  // namespace

// Reads the added tokens twice: first for their ids and the special-token lookup, then for the
// pattern that cuts them out of a text. The stages and the model come after that, because the
// decoder and the model are both given added-token data that must be complete by then.
PreTrainedTokenizer::PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                         bool strict) {
    // Stands in when the configuration has no added-token array, so both loops below simply run
    // zero times. It is static, so the pointer to it stays valid.
    static const Config::Array kNone;
    const Config::Array* elements = tokenizerData["addedTokens"].array();
    if (!elements) elements = &kNone;

    AddedTokens addedTokenIds;
    for (const Config& element : *elements) {
        const std::optional<int64_t> id = element["id"].integer();
        std::optional<std::string> content = element["content"].string();
        // An entry needs both id and content to be recorded here. If the same content occurs
        // twice, the later id replaces the earlier one.
        if (!id || !content) continue;
        addedTokenIds.insert_or_assign(*content, *id);
        // Comparing the optional with true makes a missing or non-boolean flag count as false;
        // lstrip and rstrip below are read the same way.
        if (element["special"].boolean() == true) specialTokens_.insert_or_assign(*content, *id);
    }
    for (const auto& [content, id] : specialTokens_) {
        // Ids are bounded before they size the table: they come from a downloaded file.
        if (id < 0 || id > (int64_t{1} << 24)) continue;
        // The table grows to the largest id accepted so far, and the new slots start as false. An
        // id of 5 in an empty table gives six slots, with only the last one set.
        if (static_cast<size_t>(id) >= isSpecialId_.size()) isSpecialId_.resize(static_cast<size_t>(id) + 1);
        isSpecialId_[static_cast<size_t>(id)] = true;
    }

    std::vector<AddedTokenRecord> records;
    for (const Config& element : *elements) {
        // No id is asked for here. An entry without one still cuts the text, but it is not in
        // addedTokens_, so tokenize() sends its section through the normal stages.
        std::optional<std::string> content = element["content"].string();
        // An empty content would match between every two characters and scatter its id through the text.
        if (!content || content->empty()) continue;
        AddedTokenRecord record;
        record.lstrip = element["lstrip"].boolean() == true;
        record.rstrip = element["rstrip"].boolean() == true;
        record.length = unicode::characterCount(*content);
        record.content = std::move(*content);
        records.push_back(std::move(record));
    }
    // Longest first: alternation takes the first alternative that matches, so a longer added token
    // must come before one that is its prefix.
    std::stable_sort(
        records.begin(), records.end(),
        [](const AddedTokenRecord& a, const AddedTokenRecord& b) { return a.length > b.length; });
    if (!records.empty()) {
        std::string pattern;
        for (const AddedTokenRecord& record : records) {
            if (!pattern.empty()) pattern += '|';
            if (record.lstrip) pattern += "\\s*";
            // The group holds the token without the whitespace around it. With lstrip, "<s>"
            // becomes \s*(\<s\>), and split() returns just the group, so the spaces before the
            // token vanish from the output. Escaping keeps characters such as | in a token from
            // acting as operators.
            pattern += '(' + Regex::escape(record.content) + ')';
            if (record.rstrip) pattern += "\\s*";
        }
        std::string reason;
        addedTokensRegex_ = Regex::compile(pattern, /*timeLimited=*/false, &reason);
        // Going on without the pattern would silently give wrong ids for every added token.
        if (!addedTokensRegex_) {
            throw TessarCoreError::invalidConfiguration("Cannot build the added-token pattern: " + reason);
        }
    }

    for (const auto& [content, id] : addedTokenIds) addedTokens_.insert(content);

    preTokenizer_ = PreTokenizerFactory::fromConfig(tokenizerData["preTokenizer"]);
    normalizer_ = NormalizerFactory::fromConfig(tokenizerData["normalizer"]);
    postProcessor_ = PostProcessorFactory::fromConfig(tokenizerData["postProcessor"]);
    // The factory gets a pointer to the member set, not to the local id map, so the set has to be
    // filled before this call.
    decoder_ = DecoderFactory::fromConfig(tokenizerData["decoder"], &addedTokens_);
    cleanUpTokenizationSpaces_ = tokenizerConfig["cleanUpTokenizationSpaces"].boolean().value_or(true);
    tokenizerConfig_ = tokenizerConfig;
    model_ = TokenizerModel::from(tokenizerConfig, tokenizerData, addedTokenIds, strict);
}

std::vector<std::string> PreTrainedTokenizer::preTokenize(const std::string& text,
                                                          PreTokenizerOptions options) const {
    // With no pre-tokenizer configured, the whole text is a single piece.
    if (!preTokenizer_) return {text};
    return (*preTokenizer_)(text, options);
}

std::string PreTrainedTokenizer::normalize(const std::string& text) const {
    return normalizer_ ? (*normalizer_)(text) : text;
}

// Without a post-processor the tokens come back as they are, and addSpecialTokens has no effect.
// The nullopt says that there is no second sequence to join.
std::vector<std::string> PreTrainedTokenizer::postProcess(const std::vector<std::string>& tokens,
                                                          bool addSpecialTokens) const {
    if (!postProcessor_) return tokens;
    return (*postProcessor_)(tokens, std::nullopt, addSpecialTokens);
}

std::vector<std::string> PreTrainedTokenizer::decodeTokens(const std::vector<std::string>& tokens) const {
    return decoder_ ? (*decoder_)(tokens) : tokens;
}

std::string PreTrainedTokenizer::cleanUp(const std::string& text) const {
    if (!cleanUpTokenizationSpaces_) return text;
    // Every rule removes a space, so text without one needs no work (the usual case per token).
    if (text.find(' ') == std::string::npos) return text;
    static const std::pair<const char*, const char*> kRules[] = {
        {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    // The rules run in table order, each on the result of the one before. "do n't stop ." first
    // becomes "do n't stop." and then "don't stop.".
    std::string result = text;
    for (const auto& [from, to] : kRules) {
        if (result.find(from) != std::string::npos) result = unicode::replaceAll(result, from, to);
    }
    return result;
}

// Keeps the first token of each run of unknown ones. With unknown id 0, tokens whose ids are 5, 0,
// 0, 7 come out as those for 5, 0, 7.
std::vector<std::string> PreTrainedTokenizer::fuseUnknown(const std::vector<std::string>& tokens) const {
    if (!model_->fuseUnknownTokens()) return tokens;
    const std::optional<int64_t> unknownId = model_->unknownTokenId();
    std::vector<std::string> out;
    out.reserve(tokens.size());
    bool previousUnknown = false;
    for (const std::string& token : tokens) {
        // Both sides are optional, so if the model has no unknown id, a token without an id
        // compares equal and counts as unknown.
        const bool unknown = model_->convertTokenToId(token) == unknownId;
        if (!(unknown && previousUnknown)) out.push_back(token);
        previousUnknown = unknown;
    }
    return out;
}

// The added-token pattern yields sections that are either an added token or the text between two
// of them. An added token is passed on whole, without normalising or splitting; other sections go
// through the stages.
std::vector<std::string> PreTrainedTokenizer::tokenize(const std::string& text) const {
    const std::vector<std::string> sections =
        addedTokensRegex_ ? split(text, *addedTokensRegex_) : std::vector<std::string>{text};
    std::vector<std::string> out;
    for (size_t index = 0; index < sections.size(); ++index) {
        const std::string& section = sections[index];
        std::vector<std::string> tokens;
        if (addedTokens_.contains(section)) {
            tokens.push_back(section);
        } else {
            PreTokenizerOptions options;
            // The index counts added tokens too. If the text opens with one, that token is section
            // 0 and the text after it is not marked as first.
            options.firstSection = index == 0;
            for (const std::string& piece : preTokenize(normalize(section), options)) {
                std::vector<std::string> pieceTokens = (*model_)(piece);
                tokens.insert(tokens.end(), std::make_move_iterator(pieceTokens.begin()),
                              std::make_move_iterator(pieceTokens.end()));
            }
        }
        // Fusing works within one section, so unknown tokens on either side of an added token are
        // not merged.
        tokens = fuseUnknown(tokens);
        out.insert(out.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    }
    return out;
}

std::vector<int64_t> PreTrainedTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
    const std::vector<std::string> tokens = postProcess(tokenize(text), addSpecialTokens);
    std::vector<int64_t> ids;
    ids.reserve(tokens.size());
    for (const std::string& token : tokens) {
        // A consistent configuration gives every token an id; one that has none is left out rather
        // than turned into a made-up id.
        if (std::optional<int64_t> id = model_->convertTokenToId(token)) ids.push_back(*id);
    }
    return ids;
}

// Uses the table for ids in the range the constructor admits to it, and a search of the map for
// the rest.
bool PreTrainedTokenizer::isSpecial(int64_t id) const {
    if (id >= 0 && static_cast<size_t>(id) < isSpecialId_.size())
        return isSpecialId_[static_cast<size_t>(id)];
    // An id inside the bound but past the end of the table cannot be special, since the
    // constructor would have grown the table to hold it.
    if (id >= 0 && id <= (int64_t{1} << 24)) return false;
    // Negative ids and ids above the bound were kept out of the table, so they are compared one by
    // one.
    for (const auto& [content, specialId] : specialTokens_) {
        if (specialId == id) return true;
    }
    return false;
}

std::string PreTrainedTokenizer::decode(std::span<const int64_t> tokens, bool skipSpecialTokens) const {
    std::vector<std::string> strings;
    strings.reserve(tokens.size());
    for (int64_t id : tokens) {
        if (skipSpecialTokens && isSpecial(id)) continue;
        // An id the model has no token for is left out of the text without an error.
        if (std::optional<std::string> token = model_->convertIdToToken(id))
            strings.push_back(std::move(*token));
    }
    std::string text;
    for (const std::string& piece : decodeTokens(strings)) text += piece;
    // Clean-up runs on the joined text because a space and the punctuation after it may come from
    // different pieces.
    return cleanUp(text);
}

}  // namespace tessar
