/*
 * Cuts text into the pieces a tokenizer model works on. PreTokenizerFactory picks a class by
 * `type`, and a Sequence feeds the pieces of one step into the next. Some classes keep only the
 * ranges a regular expression matches, others split around a delimiter, and the byte-level and
 * metaspace ones also rewrite the text. Expressions are compiled while the objects are built, so a
 * bad pattern throws there; those taken from configuration run under a time limit, the built-in
 * ones do not.
 */
#include "TessarCore/External/Tokenizers/PreTokenizer.h"

#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "TessarCore/External/Tokenizers/StringSplitting.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

// Alternates runs of punctuation with runs of anything else, so no character is lost. The ASCII
// ranges add symbols such as "$" and "+" that \p{P} leaves out. "Hi, $5!" gives "Hi", ",", " ",
// "$", "5", "!".
const char* const kPunctuationPattern =
    "[^\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]+|"
    "[\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]+";
// White space matches neither branch and so disappears, and the second branch has no "+", so each
// mark stands alone: "Hi, a!!" gives "Hi", ",", "a", "!", "!".
const char* const kBertPattern =
    "[^\\s\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]+|"
    "[\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]";

Regex compileBuiltIn(const std::string& pattern) {
    std::optional<Regex> regex = Regex::compile(pattern);
    if (!regex) throw TessarCoreError::invalidConfiguration("Cannot build regexp from " + pattern);
    // Dereferencing the optional gives an lvalue, so the explicit move is what avoids a copy.
    return std::move(*regex);
}

// For patterns that come from configuration, where matching could otherwise take very long on some
// inputs.
Regex compileFromFile(const std::string& pattern) {
    std::optional<Regex> regex = Regex::compile(pattern, /*timeLimited=*/true);
    if (!regex) throw TessarCoreError::invalidConfiguration("Cannot build regexp from " + pattern);
    return std::move(*regex);
}

const Regex& byteLevelRegex() {
    // Compiled once, on the first call, and shared by all instances; C++ guards the initialisation
    // of a local static across threads.
    static const Regex regex = compileBuiltIn(ByteLevelPreTokenizer::kPattern);
    return regex;
}

}  // namespace

// The order of the branches matters. \s+(?!\S) stops a run of white space one short of a word, so
// that a final space can join it: "a  b" with two spaces gives "a", " ", " b". The last \s+
// catches what is left, such as a single newline before a word.
const char* const ByteLevelPreTokenizer::kPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Flattens the pieces of several texts into one list in input order. The same options apply to
// each text, so firstSection does not change between them.
std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   PreTokenizerOptions options) const {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
        std::vector<std::string> pieces = preTokenize(text, options);
        out.insert(out.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    }
    return out;
}

std::unique_ptr<PreTokenizer> PreTokenizerFactory::fromConfig(const Config& config) {
    std::optional<std::string> type = config["type"].string();
    if (!type) return nullptr;
    const std::string& t = *type;
    if (t == "Sequence") return std::make_unique<PreTokenizerSequence>(config);
    if (t == "ByteLevel") return std::make_unique<ByteLevelPreTokenizer>(config);
    if (t == "Punctuation") return std::make_unique<PunctuationPreTokenizer>();
    if (t == "Digits") return std::make_unique<DigitsPreTokenizer>(config);
    if (t == "Split") return std::make_unique<SplitPreTokenizer>(config);
    // Both names lead to the same class and so behave alike.
    if (t == "Whitespace" || t == "WhitespaceSplit") return std::make_unique<WhitespacePreTokenizer>();
    if (t == "Metaspace") return std::make_unique<MetaspacePreTokenizer>(config);
    if (t == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    throw TessarCoreError::invalidConfiguration("Unsupported PreTokenizer type: " + t);
}

// Only records the kind and the source text; compiling is left to the user of the pattern.
// "String" wins if both are present.
std::optional<StringSplitPattern> StringSplitPattern::from(const Config& config) {
    const Config& pattern = config["pattern"];
    if (auto text = pattern["String"].string()) return StringSplitPattern(Kind::string, std::move(*text));
    if (auto text = pattern["Regex"].string()) return StringSplitPattern(Kind::regexp, std::move(*text));
    return std::nullopt;
}

PreTokenizerSequence::PreTokenizerSequence(const Config& config) {
    const Config::Array* elements = config["pretokenizers"].array();
    if (!elements) throw TessarCoreError::invalidConfiguration("No pretokenizers in Sequence");
    for (const Config& element : *elements) {
        // Elements without a `type` come back null and are skipped, which keeps the stored
        // pointers usable without a check.
        if (auto p = PreTokenizerFactory::fromConfig(element)) preTokenizers_.push_back(std::move(p));
    }
}

std::vector<std::string> PreTokenizerSequence::preTokenize(const std::string& text,
                                                           PreTokenizerOptions options) const {
    // Starts with the whole text as one piece and lets each step cut further. Punctuation and then
    // Digits turns "a1,b" into "a1", ",", "b" and then "a", "1", ",", "b". With no steps the text
    // comes back whole.
    std::vector<std::string> current{text};
    for (const auto& p : preTokenizers_) current = (*p)(current, options);
    return current;
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(false)),
      trimOffsets_(config["trimOffsets"].boolean().value_or(true)),
      useRegex_(config["useRegex"].boolean().value_or(true)) {
    (void)trimOffsets_;  // pieces carry no offsets
    // Compiles the shared expression now, so that a failure shows up on construction and not at
    // the first text.
    byteLevelRegex();
}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(const std::string& text,
                                                            PreTokenizerOptions) const {
    std::vector<std::string> out;
    auto emit = [&](std::string_view piece) {
        std::string symbols;
        symbols.reserve(piece.size() * 2 + 2);
        // The test reads the raw piece, before its bytes are mapped to symbols. " you" already
        // starts with a space and gets no second one.
        if (addPrefixSpace_ && (piece.empty() || piece.front() != ' ')) symbols += byte_alphabet::symbol(' ');
        byte_alphabet::appendSymbols(symbols, piece);
        out.push_back(std::move(symbols));
    };
    // Without the regular expression the whole text is a single piece, and even an empty text
    // yields one entry.
    if (!useRegex_) {
        emit(text);
        return out;
    }
    for (const TextRange& r : ranges(text, byteLevelRegex())) {
        emit(std::string_view(text).substr(r.start, r.end - r.start));
    }
    return out;
}

MetaspacePreTokenizer::MetaspacePreTokenizer(const Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(false)),
      replacement_(config["replacement"].string().value_or(" ")) {
    // Must follow the initialisation of replacement_, which is its fallback.
    stringReplacement_ = config["strRep"].string().value_or(replacement_);
    const std::optional<std::string> scheme = config["prependScheme"].string();
    // A missing or unknown scheme compares unequal to both names and ends up as `always`.
    prependScheme_ = scheme == "first"   ? PrependScheme::first
                     : scheme == "never" ? PrependScheme::never
                                         : PrependScheme::always;
    // The replacement is searched as a regular expression.
    replacementRegex_ = compileFromFile(replacement_);
}

std::vector<std::string> MetaspacePreTokenizer::preTokenize(const std::string& text,
                                                            PreTokenizerOptions options) const {
    std::string replaced = [&] {
        std::string out;
        out.reserve(text.size() * 2);
        // Going byte by byte works on UTF-8 because 0x20 never occurs inside a multi-byte
        // sequence.
        for (char c : text) {
            if (c == ' ') {
                out += stringReplacement_;
            } else {
                out += c;
            }
        }
        return out;
    }();
    std::string prefix;
    // No prefix is added when the replaced text already starts with replacement_. With "_",
    // addPrefixSpace and the `always` scheme, "a b" becomes "a_b", then "_a_b", and is split into
    // "_a" and "_b"; " a" becomes "_a" and stays so.
    if (addPrefixSpace_ && replaced.compare(0, replacement_.size(), replacement_) != 0) {
        if (prependScheme_ == PrependScheme::always ||
            (prependScheme_ == PrependScheme::first && options.firstSection)) {
            prefix = stringReplacement_;
        }
    }
    return split(prefix + replaced, *replacementRegex_, SplitDelimiterBehavior::mergedWithNext);
}

SplitPreTokenizer::SplitPreTokenizer(const Config& config)
    : pattern_(StringSplitPattern::from(config)), invert_(config["invert"].boolean().value_or(false)) {
    // regex_ is filled only for the regexp kind, and preTokenize() uses its presence to tell the
    // two kinds apart.
    if (pattern_ && pattern_->kind() == StringSplitPattern::Kind::regexp)
        regex_ = compileFromFile(pattern_->text());
}

std::vector<std::string> SplitPreTokenizer::preTokenize(const std::string& text, PreTokenizerOptions) const {
    if (!pattern_) return {text};
    if (regex_) return split(text, *regex_, /*includeSeparators=*/true);
    // For literal text, invert_ decides whether separators are kept: splitting "a-b" at "-" gives
    // "a", "-", "b", or "a", "b" when it is true.
    return split(text, pattern_->text(), SearchOptions::literal, /*includeSeparators=*/!invert_);
}

PatternPreTokenizer::PatternPreTokenizer(const std::string& pattern) : re_(compileBuiltIn(pattern)) {}

std::vector<std::string> PatternPreTokenizer::preTokenize(const std::string& text,
                                                          PreTokenizerOptions) const {
    std::vector<std::string> out;
    // Only matches become pieces, so a character that the pattern does not cover vanishes from the
    // output.
    for (const TextRange& r : ranges(text, re_)) out.push_back(text.substr(r.start, r.end - r.start));
    return out;
}

PunctuationPreTokenizer::PunctuationPreTokenizer() : PatternPreTokenizer(kPunctuationPattern) {}

// Text between digits stays in one piece either way. "ab12" gives "ab", "1", "2" with
// individualDigits and "ab", "12" without.
DigitsPreTokenizer::DigitsPreTokenizer(const Config& config)
    : PatternPreTokenizer(config["individualDigits"].boolean().value_or(false) ? "[^\\d]+|\\d"
                                                                               : "[^\\d]+|\\d+") {}

BertPreTokenizer::BertPreTokenizer() : PatternPreTokenizer(kBertPattern) {}

}  // namespace tessar
