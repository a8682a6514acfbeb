/*
 * Turns a list of name and value pairs into a form-encoded body and back, and finds a field by
 * name. Encoding escapes each byte of escapeSet as "%XX" and a space as "+". Decoding splits at
 * "&", then at the first "=", and reads each side under PercentRules::Form.
 */
#include "protocol/form.h"

#include "protocol/text.h"

namespace tarnvale::protocol {

namespace {

constexpr std::string_view escapeSet = "%&=,/\\][{}`~-_()*^$#!+\r\n";

std::string decodeComponent(std::string_view s)
{
    // Form rules never give nothing (only Strict does), so the dereference always has a value; a
    // lone "%" stays as it is.
    return *percentDecode(s, PercentRules::Form);
}

} // namespace

std::string encodeFormComponent(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // One pass gives the same result as escaping "%" first and the other characters after it:
    // no escape introduces a character that a later step would replace again.
    for (const char c : bytes) {
        // Example: "a b+c" becomes "a+b%2Bc": the "+" is escaped, so only a space decodes back to
        // "+". Bytes outside ASCII pass raw.
        if (escapeSet.find(c) != std::string_view::npos) {
            appendPercentEncoded(out, static_cast<unsigned char>(c));
        } else if (c == ' ') {
            out += '+';
        } else {
            out += c;
        }
    }
    return out;
}

std::string encodeForm(const Form &form)
{
    std::string out;
    for (const auto &[name, value] : form) {
        if (!out.empty())
            out += '&';
        out += encodeFormComponent(name);
        out += '=';
        out += encodeFormComponent(value);
    }
    return out;
}

Form decodeForm(std::string_view body)
{
    Form form;
    for (const std::string_view pair : pieces(body, '&')) {
        // Empty pairs ("a=1&&b=2") are skipped. A pair without "=" becomes a name with an empty
        // value.
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            form.emplace_back(decodeComponent(pair), std::string());
        else
            form.emplace_back(decodeComponent(pair.substr(0, eq)),
                              decodeComponent(pair.substr(eq + 1)));
    }
    return form;
}

const std::string *findField(const Form &form, std::string_view name)
{
    for (const auto &[n, v] : form) {
        if (n == name)
            return &v;
    }
    return nullptr;
}

} // namespace tarnvale::protocol
