// The web page's password, kept in the configuration as a salted crypt(3)
// hash (SHA-512, random salt), never in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ws2811d {

// The hash of `password`, or nothing when the system gives no salt.
std::optional<std::string> hash_password(std::string_view password);
// Whether `password` is the one `hash` was made from.
bool password_matches(const std::string &hash, std::string_view password);

} // namespace ws2811d
