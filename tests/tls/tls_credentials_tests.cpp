/*
 * Checks the client key and the self-signed certificate that makeKey and makeCertificate produce,
 * reading both back through OpenSSL. The key tests look at the key's type, size and public
 * exponent, and compare a freshly made key with the shared one. The certificate test checks the
 * version, serial number, a validity window starting when it was made, subject and issuer names,
 * signature algorithm, and that the certificate's own key verifies it.
 */
#include "sdk/tls/TlsCredentials.h"
#include "tests/tls/ScriptedTlsPad.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using Tabrix::Kiv::makeCertificate;
using Tabrix::Kiv::makeKey;
using Tabrix::Testing::sharedClientKey;

// ASN1 string data need not end in a zero byte, so the string is built from its pointer and
// length.
std::string text(const ASN1_STRING* value) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
            static_cast<std::size_t>(ASN1_STRING_length(value))};
}

TEST(TlsCredentials, TheKeyIsA2048BitRsaKeyWithExponent65537) {
    const auto key = sharedClientKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    // EVP_PKEY_get_bn_param allocates the BIGNUM it returns, so it is freed after the check.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
}

TEST(TlsCredentials, EveryKeyIsNew) {
    const auto first = makeKey();
    const auto second = sharedClientKey();
    // EVP_PKEY_eq gives 1 only for matching keys; any other value, an error included, passes, so
    // the fresh key must differ from the shared one.
    EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
}

TEST(TlsCredentials, TheCertificateIsSelfSignedForThirtyDaysFromNow) {
    const auto key = sharedClientKey();
    // The creation moment is bracketed by two clock reads; notBefore is whole seconds, hence one
    // second of slack below.
    const std::time_t before = std::time(nullptr);
    const auto certificate = makeCertificate(key);
    const std::time_t after = std::time(nullptr);
    X509* const x = certificate.get();

    EXPECT_EQ(X509_get_version(x), 2); // version 3
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);

    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the span into whole days plus leftover seconds; exactly thirty days
    // gives 30 and 0.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 30);
    EXPECT_EQ(seconds, 0);
    // X509_cmp_time: -1 when the certificate's time is at or before the given one, else 1.
    std::time_t justBefore = before - 1;
    std::time_t madeBy = after;
    // notBefore is after before - 1 and at or before after, so it was set to the current time
    // while makeCertificate ran.
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &justBefore), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &madeBy), -1);

    // C, O, CN in this order; the issuer is the same name.
    const X509_NAME* subject = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(subject), 3);
    const std::vector<std::pair<int, std::string>> expected{
        {NID_countryName, "JP"},
        {NID_organizationName, "Orvane Co.,Ltd."},
        {NID_commonName, "Orvane Kiv SDK"}};
    for (int i = 0; i < 3; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].first) << i;
        EXPECT_EQ(text(X509_NAME_ENTRY_get_data(entry)), expected[i].second) << i;
    }
    // Equal subject and issuer names make the certificate self-issued; X509_verify with its own
    // key below shows it is self-signed.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), key.get()), 1);
    EXPECT_EQ(X509_verify(x, key.get()), 1);
}

} // namespace
