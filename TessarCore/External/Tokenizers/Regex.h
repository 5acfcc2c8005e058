#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessar {

// A range of UTF-8 byte offsets [start, end).
struct TextRange {
    size_t start = 0;
    size_t end = 0;
    bool operator==(const TextRange&) const = default;
};

// A compiled regular expression in ICU syntax, searched over UTF-8 text. Immutable and shareable
// between threads. Patterns that come from downloaded files are compiled time-limited: a match that
// runs too long throws a configuration error instead of hanging the process.
class Regex {
public:
    struct Match {
        TextRange range;
        // The highest-numbered capture group that took part in the match, if any.
        std::optional<TextRange> lastGroup;
    };

    // Nothing when the pattern does not compile; `error` then holds ICU's reason.
    static std::optional<Regex> compile(std::string_view pattern, bool timeLimited = false,
                                        std::string* error = nullptr);
    // A pattern matching the text literally.
    static std::string escape(std::string_view text);

    const std::string& pattern() const;

    // Successive non-overlapping matches over the whole text; after an empty match the search goes on
    // one character further.
    std::vector<Match> findAll(std::string_view text) const;
    // Every match replaced by the template ("$1" is group 1, a backslash escapes the next character).
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

private:
    struct Impl;
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace tessar
