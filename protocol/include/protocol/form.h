#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Forms posted to the request script ("application/x-www-form-urlencoded"), as the client
// writes them and the service reads them. Names and values are bytes (UTF-8 from the client).
namespace tarnvale::protocol {

using FormField = std::pair<std::string, std::string>;
using Form = std::vector<FormField>;

// The client's encoding: each byte of the 24 characters %&=,/\][{}`~-_()*^$#!+ CR LF becomes
// "%" and two upper-case hex digits, then every space becomes "+". Every other byte passes
// unchanged, those of non-ASCII characters among them.
std::string encodeFormComponent(std::string_view bytes);
// The pairs joined by "&", in the order given.
std::string encodeForm(const Form &form);

// The service's reading: pairs cut at "&", name and value at the first "=", "+" is a space and
// "%" with two hex digits a byte; a "%" without them stays as it is. Empty pairs are skipped; a
// pair without "=" has an empty value. The bytes are kept as they decode, valid UTF-8 or not.
Form decodeForm(std::string_view body);

// The value of the first field of that name, or nullptr.
const std::string *findField(const Form &form, std::string_view name);

} // namespace tarnvale::protocol
