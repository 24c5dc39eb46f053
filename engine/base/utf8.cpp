/*
 * Decodes UTF-8 by table-free range checks on the lead byte and its continuation bytes, and
 * encodes code points back. The checking, mending and quoting loops share one decoder and advance
 * by the length it reports, which is at least 1 even for bad bytes, so they end on malformed
 * input. No state is kept between calls.
 */
#include "engine/base/utf8.hpp"

namespace brindo {

// `pos` must be below `text.size()`: the lead byte is read without a check.
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 to FF end here, each a
        // bad sequence of length 1.
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) return {REPLACEMENT_CHARACTER, k, false};
        const auto c = static_cast<unsigned char>(text[pos + k]);
        // Only the second byte has the narrowed range. The offending byte is left out of the
        // length, so the next call reads it as a lead: E2 82 41 gives a bad sequence of 2 bytes,
        // then "A".
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            return {REPLACEMENT_CHARACTER, k, false};
        }
        // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (c & 0x3F);
    }
    return {code_point, length, true};
}

// The value isn't checked: a surrogate would be written as three bytes that the decoder above
// rejects.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Sequence seq = utf8_sequence_at(text, pos);
        if (!seq.valid) return false;
        pos += seq.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    // A first guess only: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Sequence seq = utf8_sequence_at(text, pos);
        if (seq.valid) {
            out.append(text, pos, seq.length);
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
        pos += seq.length;
    }
    return out;
}

std::string quoted_text(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    // An invalid subpart counts as one character and is copied unmended.
    for (std::size_t chars = 0; pos < text.size() && chars < max_chars; ++chars)
        pos += utf8_sequence_at(text, pos).length;
    // Text of exactly `max_chars` characters gets no mark; with a limit of 3, "abcd" becomes
    // "abc...", so the dots come on top of the limit.
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "...";
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace brindo
