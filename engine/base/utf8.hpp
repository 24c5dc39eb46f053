// UTF-8 text: reading one sequence at a time, writing code points, checking and mending.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindo {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step through UTF-8 text. A well-formed sequence gives its code point and byte length;
// bytes that are not one give U+FFFD, `valid` false and the length of the maximal invalid
// subpart there (at least one byte), so that each such subpart counts as one bad character.
struct Utf8Sequence {
    char32_t code_point = REPLACEMENT_CHARACTER;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with each maximal invalid subpart replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Outside text (a path, a name) as it may be quoted in a message: at most `max_chars`
// characters, cut on a character boundary and marked with "..." when cut, so that a huge
// value never makes a huge message.
inline constexpr std::size_t MAX_QUOTED_CHARS = 1000;
std::string quoted_text(std::string_view text, std::size_t max_chars = MAX_QUOTED_CHARS);

// White space in the Unicode sense (what Python's str.strip() removes).
bool is_unicode_space(char32_t code_point);

}  // namespace brindo
