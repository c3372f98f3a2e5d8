// Pins down the MD5 digest helper: RFC 1321 test vectors, the digest-authentication triple,
// byte-exact hashing of embedded NULs, and empty text when hashing is off.

#include <gtest/gtest.h>

#include <string>

#include "T_Crypt.h"

namespace {

struct TDigestCase {
    std::string Text;
    const char* Hex;
};

TEST(CryptTest, DigestMatchesRfc1321Vectors) {
    const TDigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Every byte counts, including NULs that would end a C string.
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    const TCrypt crypt(CRYPT_MODE_MD5, "realm", true);
    for (const auto& c : cases) {
        EXPECT_EQ(crypt.Digest(c.Text), c.Hex) << "text \"" << c.Text << "\"";
    }
}

TEST(CryptTest, DigestTripleJoinsWithKeyInTheMiddle) {
    const TCrypt crypt(CRYPT_MODE_MD5, "realm", true);
    EXPECT_EQ(crypt.DigestTriple("user", "pw"), crypt.Digest("user:realm:pw"));
    EXPECT_EQ(crypt.DigestTriple("user", "pw"), "fa13f41f94e1fd29a1193553d0117491");

    // HA1 of the RFC 2617 example.
    const TCrypt rfc2617(CRYPT_MODE_MD5, "testrealm@host.com", true);
    EXPECT_EQ(rfc2617.DigestTriple("Mufasa", "Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

TEST(CryptTest, DisabledHashingGivesEmptyText) {
    TCrypt crypt(CRYPT_MODE_MD5, "realm", false);
    EXPECT_EQ(crypt.Mode, CRYPT_MODE_MD5);
    EXPECT_FALSE(crypt.HashEnabled);
    EXPECT_EQ(crypt.Key, "realm");
    EXPECT_EQ(crypt.Digest("abc"), "");
    EXPECT_EQ(crypt.DigestTriple("user", "pw"), "");

    // Switched on later, it digests like one built enabled.
    crypt.HashEnabled = true;
    EXPECT_EQ(crypt.Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
