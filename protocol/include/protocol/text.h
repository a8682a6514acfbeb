#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text rules of the catalogue, byte for byte: UTF-8 decoding, the lower case of upload
// addresses and the cutting of lists into fields. Names reach both sides as bytes; these
// functions decide alike on the client and the service what a name is.
namespace tarnvale::protocol {

// The UTF-8 sequence starting at text[i]: its length, with its code point in cp, or 0 when
// the bytes there are not one well-formed sequence. Refused: a stray or missing continuation
// byte, an overlong form (C0 AE is no "."), a surrogate, a code point above U+10FFFF, and NUL.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t &cp);
bool isValidUtf8(std::string_view text);
void appendUtf8(std::string &out, char32_t cp);

// "%" and the byte as two upper-case hex digits, appended to out.
void appendPercentEncoded(std::string &out, unsigned char byte);
// The value of a hex digit, -1 for any other character.
int hexValue(char c);

// How percentDecode reads what is not a plain "%XX".
enum class PercentRules {
    Keep,   // a "%" without two hex digits stays as it is; "+" is a plus
    Strict, // a "%" without two hex digits makes the whole text unreadable
    Form,   // as Keep, and "+" is a space (form encoding)
};
// Each "%XX" replaced by its byte, byte for byte (NUL and "/" included, so that later checks
// see them); nothing only when the rules are Strict and a "%" lacks its two hex digits.
std::optional<std::string> percentDecode(std::string_view text, PercentRules rules);

// The simple lower-case mapping of a code point (one code point in, one out), from the
// Unicode Character Database; the code point itself when it has none.
char32_t lowerCodePoint(char32_t cp);

// Lower case as the service names upload folders and files and as the client asks for them:
// each well-formed UTF-8 sequence is replaced by its code point's simple lower-case mapping;
// every other byte (a name in a single-byte encoding) passes unchanged.
std::string lowerUpload(std::string_view bytes);

// A character that is never applied where a catalogue text is shown or used as a name: the C0
// controls, DEL and the C1 controls (U+0080 to U+009F), which terminals and text views obey;
// the bidi controls (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C), which make
// "ok\u202Egpj.exe" read "okexe.jpg"; and the line and paragraph separators U+2028 and U+2029,
// which break a one-line name in two. The service refuses them in a list's fields; the client
// shows them as visible escapes and refuses a file name that holds one.
constexpr bool isNeverApplied(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Field cutting, the one rule for every list of the catalogue and for the client's settings
// line: field n (counting from 1) of the text cut at every separator; empty when it does not
// exist. Nothing is trimmed and there is no quoting. For texts of any character type, so that
// the client cuts its decoded texts by the same rule.
template <typename Char>
constexpr std::basic_string_view<Char> nthField(std::basic_string_view<Char> text, Char separator,
                                                int n)
{
    if (n < 1)
        return {};
    std::size_t start = 0;
    for (int k = 1; k < n; ++k) {
        const std::size_t next = text.find(separator, start);
        if (next == std::basic_string_view<Char>::npos)
            return {};
        start = next + 1;
    }
    return text.substr(start, text.find(separator, start) - start);
}
inline std::string_view nthField(std::string_view text, char separator, int n)
{
    return nthField<char>(text, separator, n);
}

// All pieces, in order, empty ones kept; a text without the separator is one piece.
template <typename Char>
std::vector<std::basic_string_view<Char>> pieces(std::basic_string_view<Char> text, Char separator)
{
    std::vector<std::basic_string_view<Char>> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t next = text.find(separator, start);
        out.push_back(text.substr(start, next - start));
        if (next == std::basic_string_view<Char>::npos)
            return out;
        start = next + 1;
    }
}
inline std::vector<std::string_view> pieces(std::string_view text, char separator)
{
    return pieces<char>(text, separator);
}

} // namespace tarnvale::protocol
