/*
 * Declares the processors that finish a token list, behind one interface that takes the tokens, an
 * optional second list and a switch for special tokens. Callers obtain an object from
 * PostProcessorFactory and use the call operator, which forwards to the virtual postProcess(). The
 * derived classes keep their own copies of the settings they need.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessarCore/External/Hub/Config.h"

namespace tessar {

// Adds the special tokens a model expects around an encoded text. Immutable once built.
class PostProcessor {
public:
    // Objects are owned and deleted through std::unique_ptr<PostProcessor>, which needs a virtual
    // destructor.
    virtual ~PostProcessor() = default;
    virtual std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                                 const std::optional<std::vector<std::string>>& tokensPair,
                                                 bool addSpecialTokens) const = 0;
    // The default arguments live on this non-virtual operator so that one set holds for all
    // processors; defaults on a virtual function follow the static type of the call.
    std::vector<std::string> operator()(
        const std::vector<std::string>& tokens,
        const std::optional<std::vector<std::string>>& tokensPair = std::nullopt,
        bool addSpecialTokens = true) const {
        return postProcess(tokens, tokensPair, addSpecialTokens);
    }
};

struct PostProcessorFactory {
    // Nothing for the null value or a missing or non-string `type`; an unknown type is a configuration
    // error ("Unsupported PostProcessor type: ...").
    static std::unique_ptr<PostProcessor> fromConfig(const Config& config);
};

class TemplateProcessing : public PostProcessor {
public:
    explicit TemplateProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;

private:
    // Template for a single text; pair_ is used as soon as a second list is passed, even an empty
    // one.
    Config::Array single_;
    Config::Array pair_;
};

class ByteLevelPostProcessor : public PostProcessor {
public:
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>&,
                                         bool) const override {
        return tokens;
    }
};

class RobertaProcessing : public PostProcessor {
public:
    explicit RobertaProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;

private:
    Config::Token sep_;
    Config::Token cls_;
    // When false, tokens are passed on untrimmed and addPrefixSpace_ has no effect.
    bool trimOffset_;
    // When true, white space at the ends of a token is shortened; when false, blanks there are
    // removed.
    bool addPrefixSpace_;
};

class BertProcessing : public PostProcessor {
public:
    explicit BertProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;

private:
    Config::Token sep_;
    Config::Token cls_;
};

class SequenceProcessing : public PostProcessor {
public:
    explicit SequenceProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& tokensPair,
                                         bool addSpecialTokens) const override;

private:
    // Holds no null entries, which the constructor ensures, and runs from front to back.
    std::vector<std::unique_ptr<PostProcessor>> processors_;
};

}  // namespace tessar
