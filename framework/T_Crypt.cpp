/*
 * Computes MD5 digests as lower-case hex through OpenSSL's EVP interface. The constructor fetches
 * the MD5 algorithm object once when hashing is enabled. Digest hashes a whole string in one call,
 * and DigestTriple joins its two parts around the realm in Key before hashing.
 */
#include "T_Crypt.h"

#include <openssl/evp.h>

#include <type_traits>
#include <utility>

// The header forward-declares evp_md_st so that it need not include OpenSSL; this check fails the
// build unless EVP_MD is that same type.
static_assert(std::is_same_v<EVP_MD, evp_md_st>);

void TCrypt::TEngineDeleter::operator()(evp_md_st* engine) const {
    EVP_MD_free(engine);
}

TCrypt::TCrypt(uint8_t mode, std::string key, bool hashEnabled)
    : Mode(mode), HashEnabled(hashEnabled), Key(std::move(key)) {
    if (HashEnabled) FEngine.reset(EVP_MD_fetch(nullptr, "MD5", nullptr));
}

TCrypt::~TCrypt() = default;

std::string TCrypt::Digest(const std::string& text) const {
    if (!HashEnabled) return {};
    // Hashing may be switched on after construction; the built-in MD5 serves then.
    const EVP_MD* engine = FEngine ? FEngine.get() : EVP_md5();
    if (engine == nullptr) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, engine, nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    // Each byte gives two hex digits, high nibble first: 0xA7 becomes "a7", so the 16 bytes of MD5
    // give 32 characters.
    for (unsigned int i = 0; i < length; ++i) {
        result += kHex[digest[i] >> 4];
        result += kHex[digest[i] & 0x0F];
    }
    return result;
}

std::string TCrypt::DigestTriple(const std::string& first, const std::string& second) const {
    return Digest(first + ':' + Key + ':' + second);
}
