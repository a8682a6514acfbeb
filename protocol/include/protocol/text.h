#pragma once

#include <cstddef>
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

// The simple lower-case mapping of a code point (one code point in, one out), from the
// Unicode Character Database; the code point itself when it has none.
char32_t lowerCodePoint(char32_t cp);

// Lower case as the service names upload folders and files and as the client asks for them:
// each well-formed UTF-8 sequence is replaced by its code point's simple lower-case mapping;
// every other byte (a name in a single-byte encoding) passes unchanged.
std::string lowerUpload(std::string_view bytes);

// Field n (counting from 1) of the text cut at every separator; empty when it does not exist.
// Nothing is trimmed and there is no quoting.
std::string_view nthField(std::string_view text, char separator, int n);
// All pieces, in order, empty ones kept; a text without the separator is one piece.
std::vector<std::string_view> pieces(std::string_view text, char separator);

} // namespace tarnvale::protocol
