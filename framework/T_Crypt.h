#pragma once

// Digest helper for SIP digest authentication: MD5 (RFC 1321) written as lower-case hex.

#include <cstdint>
#include <memory>
#include <string>

struct evp_md_st;

// The only mode this system creates.
inline constexpr uint8_t CRYPT_MODE_MD5 = 3;

class TCrypt {
public:
    TCrypt(uint8_t mode, std::string key, bool hashEnabled);
    ~TCrypt();
    TCrypt(const TCrypt&) = delete;
    TCrypt& operator=(const TCrypt&) = delete;

    // MD5 of `text` as 32 lower-case hex digits; empty text when hashing is disabled.
    std::string Digest(const std::string& text) const;
    // Digest of first + ":" + Key + ":" + second (user, realm, password gives HA1).
    std::string DigestTriple(const std::string& first, const std::string& second) const;

    uint8_t Mode;      // algorithm selector; recorded only, the digest is always MD5
    bool HashEnabled;  // false makes every digest empty text
    std::string Key;   // middle part of DigestTriple, the realm for SIP

private:
    struct TEngineDeleter {
        void operator()(evp_md_st* engine) const;
    };
    // The MD5 algorithm object. It is immutable once fetched and each digest uses a context
    // of its own, so one helper may serve several threads at once.
    std::unique_ptr<evp_md_st, TEngineDeleter> FEngine;
};
