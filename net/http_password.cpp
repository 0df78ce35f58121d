/*
 * Creates and checks password hashes through crypt(3). The stored hash carries its own method and
 * salt, so password_matches passes it back as the setting and compares the results.
 */
#include "http_password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace ws2811d {

std::optional<std::string> hash_password(std::string_view password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
        return std::nullopt;
    // Value-initialised, so crypt_r gets zeroed working space, and on the heap because the struct
    // is large.
    auto data = std::make_unique<crypt_data>();
    const std::string text(password);
    const char *hash = crypt_r(text.c_str(), salt, data.get());
    // Failure may come back as a string starting with '*' instead of null.
    if (!hash || hash[0] != '$')
        return std::nullopt;
    return std::string(hash);
}

bool password_matches(const std::string &hash, std::string_view password)
{
    auto data = std::make_unique<crypt_data>();
    const std::string text(password);
    const char *computed = crypt_r(text.c_str(), hash.c_str(), data.get());
    if (!computed || computed[0] != '$' || std::strlen(computed) != hash.size())
        return false;
    // Compared in full, so that the time says nothing about the match.
    unsigned char difference = 0;
    for (size_t i = 0; i < hash.size(); i++)
        difference |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    return difference == 0;
}

} // namespace ws2811d
