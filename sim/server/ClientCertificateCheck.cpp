/*
 * Inspects the X.509 certificate a host presented in a TLS handshake. It fills a
 * ClientCertificateReport with the readable fields and lists every way the certificate departs
 * from the expected one. checkClientCertificate runs the checks in a fixed order: version, serial,
 * validity, subject, issuer, signature algorithm, key, then self-signature. Each check appends to
 * problems instead of stopping, so one report can carry several problems. verdict and describe
 * turn the report into text. OpenSSL's error queue is cleared at the end, so errors raised during
 * the checks do not linger for later OpenSSL calls.
 */
#include "sim/server/ClientCertificateCheck.h"

#include "sim/server/OpenSsl.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <optional>
#include <sstream>

namespace Tabrix::Kivsim {
namespace {

constexpr long expectedValidity = 2'592'000; // 30 days
// Allowed difference, in seconds, between the certificate's not-before time and the handshake
// time, in either direction.
constexpr long notBeforeSlack = 600;         // clocks of host and pad differ a little

// Copies the bytes by their stated length rather than up to a terminator, so an embedded zero byte
// stays in the string.
std::string text(const ASN1_STRING* value) {
    const auto* const data = ASN1_STRING_get0_data(value);
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

struct NameEntry {
    int nid;
    std::string value;
};

std::vector<NameEntry> entries(const X509_NAME* name) {
    std::vector<NameEntry> result;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const auto* const entry = X509_NAME_get_entry(name, i);
        result.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                          text(X509_NAME_ENTRY_get_data(entry))});
    }
    return result;
}

std::string nameText(const std::vector<NameEntry>& name) {
    std::string result;
    for (const auto& entry : name) {
        const char* const shortName = OBJ_nid2sn(entry.nid);
        result += "/" + std::string(shortName != nullptr ? shortName : "?") + "=" + entry.value;
    }
    return result;
}

// Requires exactly three entries, in C, O, CN order. When the shape is wrong, the value checks are
// skipped, since indexes 0 to 2 would not hold those attributes.
void checkSubject(const std::vector<NameEntry>& subject, std::vector<std::string>& problems) {
    const bool shape = subject.size() == 3 && subject[0].nid == NID_countryName &&
                       subject[1].nid == NID_organizationName && subject[2].nid == NID_commonName;
    if (!shape) {
        problems.push_back("subject is not C, O, CN in that order");
        return;
    }
    const auto& country = subject[0].value;
    if (country.size() != 2 || !std::isalpha(static_cast<unsigned char>(country[0])) ||
        !std::isalpha(static_cast<unsigned char>(country[1]))) {
        problems.push_back("country \"" + country + "\" is not two letters");
    }
    if (subject[1].value != "Orvane Co.,Ltd.") {
        problems.push_back("O is \"" + subject[1].value + "\"");
    }
    if (subject[2].value != "Orvane Kiv SDK") {
        problems.push_back("CN is \"" + subject[2].value + "\"");
    }
}

std::optional<std::time_t> seconds(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) {
        return std::nullopt;
    }
    // timegm reads the broken-down time as UTC and gives seconds since the epoch, which can be
    // compared with now.
    return timegm(&parts);
}

void checkValidity(X509* certificate, std::time_t now, ClientCertificateReport& report) {
    const auto from = seconds(X509_get0_notBefore(certificate));
    const auto to = seconds(X509_get0_notAfter(certificate));
    if (!from || !to) {
        report.problems.push_back("validity times do not parse");
        return;
    }
    // For example, a not-before of 1000 and a not-after of 2593000 give a span of 2592000 and
    // validityDays of 30.0. A span one second longer is reported as a problem.
    const auto span = static_cast<long>(*to - *from);
    report.validityDays = static_cast<double>(span) / 86400.0;
    if (span != expectedValidity) {
        report.problems.push_back("valid for " + std::to_string(span) + " s, not 2592000 s");
    }
    // Only the start of validity is compared with now. A not-before 700 s in the past gives -700,
    // whose magnitude exceeds 600, so it is reported.
    if (std::labs(static_cast<long>(*from - now)) > notBeforeSlack) {
        report.problems.push_back("not-before is " + std::to_string(*from - now) +
                                  " s away from now");
    }
}

std::string hexDigest(const unsigned char* data, std::size_t length) {
    std::string result;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        result += pair;
    }
    return result;
}

void checkKey(X509* certificate, ClientCertificateReport& report) {
    EVP_PKEY* const key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        report.problems.push_back("public key does not parse");
        return;
    }
    const int type = EVP_PKEY_get_base_id(key);
    // RSA and EC are named directly; any other key type falls back to OpenSSL's short name for its
    // id.
    report.keyType = type == EVP_PKEY_RSA ? "RSA" : type == EVP_PKEY_EC ? "EC" : OBJ_nid2sn(type);
    report.keyBits = EVP_PKEY_get_bits(key);

    unsigned char* der = nullptr;
    // i2d_PUBKEY allocates the DER encoding into der. If encoding fails, the fingerprint stays
    // empty; der is freed either way.
    const int length = i2d_PUBKEY(key, &der);
    if (length > 0) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, static_cast<std::size_t>(length), digest);
        report.keyFingerprint = hexDigest(digest, sizeof digest);
    }
    OPENSSL_free(der);

    // The bit-count and exponent checks apply only to RSA keys, so a non-RSA key adds just this
    // one problem.
    if (type != EVP_PKEY_RSA) {
        report.problems.push_back("key is " + report.keyType + ", not RSA");
        return;
    }
    if (report.keyBits != 2048) {
        report.problems.push_back("key has " + std::to_string(report.keyBits) + " bits, not 2048");
    }
    BIGNUM* exponent = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) {
        report.problems.push_back("key exponent unreadable");
        return;
    }
    const Ssl::Number owned(exponent);
    if (BN_get_word(exponent) != 65537) {
        report.problems.push_back("key exponent is not 65537");
    }
}

} // namespace

// For example, problems "serial 2, not 1" and "issuer is not the subject" give "serial 2, not 1;
// issuer is not the subject".
std::string ClientCertificateReport::verdict() const {
    if (problems.empty()) {
        return "ok";
    }
    std::string text;
    for (const auto& problem : problems) {
        text += (text.empty() ? "" : "; ") + problem;
    }
    return text;
}

// Without a certificate, only the verdict follows the prefix, because none of the other fields
// were filled.
std::string ClientCertificateReport::describe() const {
    if (!present) {
        return "no client certificate: " + verdict();
    }
    std::ostringstream line;
    line << subject << ", serial " << serial << ", valid " << validityDays << " days, " << signature
         << ", " << keyType << " " << keyBits << " bits, key sha256 " << keyFingerprint << ": "
         << verdict();
    return line.str();
}

ClientCertificateReport checkClientCertificate(X509* certificate, std::time_t now) {
    ClientCertificateReport report;
    if (certificate == nullptr) {
        report.problems.push_back("the host showed no certificate");
        return report;
    }
    report.present = true;
    const auto subject = entries(X509_get_subject_name(certificate));
    report.subject = nameText(subject);

    // X.509 version values count from zero, so a value of 2 means a version 3 certificate.
    if (X509_get_version(certificate) != 2) {
        report.problems.push_back("version value " + std::to_string(X509_get_version(certificate)) +
                                  ", not 2");
    }
    const ASN1_INTEGER* const serial = X509_get0_serialNumber(certificate);
    // The serial is converted to decimal through a BIGNUM, so serials of any length print. If the
    // conversion fails, serial stays empty and the next check reports it as not 1.
    if (const Ssl::Number number(ASN1_INTEGER_to_BN(serial, nullptr)); number) {
        char* const decimal = BN_bn2dec(number.get());
        report.serial = decimal != nullptr ? decimal : "?";
        OPENSSL_free(decimal);
    }
    if (report.serial != "1") {
        report.problems.push_back("serial " + report.serial + ", not 1");
    }
    checkValidity(certificate, now, report);
    checkSubject(subject, report.problems);
    // Self-issued means the issuer name equals the subject name.
    if (X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(certificate)) != 0) {
        report.problems.push_back("issuer is not the subject");
    }
    const int signature = X509_get_signature_nid(certificate);
    report.signature = OBJ_nid2ln(signature) != nullptr ? OBJ_nid2ln(signature) : "?";
    if (signature != NID_sha256WithRSAEncryption) {
        report.problems.push_back("signed with " + report.signature);
    }
    checkKey(certificate, report);
    // The signature is verified with the certificate's own public key. A missing key counts as a
    // failed verification here, as well as in checkKey.
    EVP_PKEY* const key = X509_get0_pubkey(certificate);
    if (key == nullptr || X509_verify(certificate, key) != 1) {
        report.problems.push_back("self-signature does not verify");
    }
    ERR_clear_error();
    return report;
}

} // namespace Tabrix::Kivsim
