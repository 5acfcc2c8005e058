#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavel {

// Removes white space and line breaks (every Unicode White_Space character) from both ends of a
// UTF-8 text.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Whether a text shows nothing: only white space and characters nobody sees (zero-width spaces
// and joiners, direction marks, byte-order marks, soft hyphens: Unicode's default-ignorable ones).
bool showsNothing(std::string_view text);

// The text without its asides: from each opening character of `pairs` ("()" or "()[]": opening
// then closing characters) to the next closing one of its pair, both included (with
// `blanksBefore`, also the white space just before it, as a pattern's \s reads it);
// an opening character that no closing one follows stays. Ill-formed bytes read as U+FFFD. It
// takes time in proportion to the text: a pattern doing the same goes back over the rest of the
// text at each opening character (or blank) that nothing closes, which a name made of them
// turns into minutes.
std::string withoutAsides(std::string_view text, std::string_view pairs, bool blanksBefore);

// The text with each run of control characters (C0, DEL, C1) and of line or paragraph separators
// made one space, and none left at either end of the text (or of a line); ill-formed bytes read as
// U+FFFD. Text from outside (a notes answer, a transcript, an invite, a pull) goes through it
// before it reaches a terminal or a line of a log, where an escape sequence would move the cursor,
// write the clipboard or hide a line, and a line break would forge another entry. With
// `keepLineBreaks`, "\n" and tabs stay where they are (the layout of notes printed as a block).
std::string withoutControlCharacters(std::string_view text, bool keepLineBreaks = false);

// The text with each bot token of a chat service ("<bot id>:<secret>", the colon perhaps
// percent-encoded, as a bot's address holds it) made "***". An outside script's error (the chat
// relay's, the knowledge base's) may quote such an address; it goes to the log, a notice or a
// meeting's stored reason only through this. Look at the whole text before cutting it: a token
// across the cut would leave part of itself.
std::string withoutBotTokens(const std::string& text);

// The text with each occurrence of `secret` (a key, a token the app sent) made "***": an answer
// that repeats the request (a proxy on the way, a server's error page) never carries it into an
// error the user reads or the log keeps. An empty secret leaves the text as it is.
std::string withoutSecret(std::string text, const std::string& secret);

// An outside text (a title, a name) to be set inside a sentence of the app's own: when it holds
// right-to-left letters or direction controls, it comes between a first-strong isolate and its
// pop (U+2068, U+2069), with its own unmatched pops left out and its open isolates closed, so that
// neither a U+202E in an invite's title nor a Hebrew one reverses or moves the app's words around
// it. Other texts come back as they are.
std::string isolated(std::string_view text);

// A JSON text from outside (a pulled document, a model's answer) as the JSON reader takes it: bytes
// that are not UTF-8, and escapes of a lone UTF-16 surrogate, become U+FFFD. The reader refuses
// either, and one such letter would lose the whole text (or hold back every pull after it).
std::string readableJSON(std::string_view text);

// How much of a huge value a view shows; the store keeps the value whole. A meeting's texts come
// from outside (a reply, an invite, a pull), and laying out a megabyte freezes the window.
constexpr std::size_t titleShownCharacters = 1000;
constexpr std::size_t lineShownCharacters = 4000;
// Laying the notes out takes the window away for as long as it runs, at every width: a thousand
// lines, or thirty thousand characters, are laid out in a few tens of milliseconds.
constexpr std::size_t notesShownLines = 1000;
constexpr std::size_t notesShownCharacters = 30'000;

// No writing puts more than a few marks on one letter: of a longer run of combining marks, a view
// shows this many. Thousands piled on one letter (in a pulled meeting, an invite) took the toolkit
// seconds to lay out a line, and drew over the lines above.
constexpr std::size_t marksShownOnALetter = 30;

// The first `maxCharacters` characters (code points) of a UTF-8 text followed by "…", or the whole
// text when it is not longer; of each run of combining marks, the first `marksShownOnALetter`.
// `cut` tells whether anything of the text was left out.
std::string shownPart(std::string_view text, std::size_t maxCharacters, bool* cut = nullptr);
// The same from the other end: "…" followed by the last `maxCharacters` characters.
std::string shownEnd(std::string_view text, std::size_t maxCharacters, bool* cut = nullptr);

// A desktop notice shows a line or two: a meeting's title set inside one is cut to this many
// characters, so that a huge one leaves the app's own words in view, and the notice's title and
// body as a whole to these.
constexpr std::size_t noticeTitleCharacters = 120;
constexpr std::size_t noticeHeadCharacters = 200;
constexpr std::size_t noticeBodyCharacters = 1000;
inline std::string noticeTitle(std::string_view title) { return shownPart(title, noticeTitleCharacters); }

}  // namespace sonavel
