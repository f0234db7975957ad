/*
 * Lists, by exact name, every OpenSSL function the program calls, as two X-macro lists: one for
 * libcrypto and one for libssl. A user passes a macro X that is applied once to each name.
 * Functions in OpenSSL.h expands both lists with a macro that declares one slot per name, typed
 * decltype(&::name), so each slot takes the type of OpenSSL's own declaration. Because the slot
 * types come from decltype, the includer must see OpenSSL's headers first; the lists themselves
 * include nothing. To add a function, add one X(name) line to the list of the library that exports
 * it.
 */
#pragma once

// No includes: the tests' stand-in libraries define these names without OpenSSL's headers.

// The functions we call, by their exact names: one list, so that the table, the binding and
// the tests' stand-in libraries cannot drift apart.
#define KIV_OPENSSL_CRYPTO_FUNCTIONS(X)                                                            \
    X(ERR_get_error)                                                                               \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(BN_new)                                                                                      \
    X(BN_set_word)                                                                                 \
    X(BN_free)                                                                                     \
    X(EVP_PKEY_CTX_new_from_name)                                                                  \
    X(EVP_PKEY_CTX_free)                                                                           \
    X(EVP_PKEY_keygen_init)                                                                        \
    X(EVP_PKEY_CTX_set_rsa_keygen_bits)                                                            \
    X(EVP_PKEY_CTX_set1_rsa_keygen_pubexp)                                                         \
    X(EVP_PKEY_generate)                                                                           \
    X(EVP_PKEY_up_ref)                                                                             \
    X(EVP_PKEY_free)                                                                               \
    X(EVP_sha256)                                                                                  \
    X(X509_new)                                                                                    \
    X(X509_free)                                                                                   \
    X(X509_set_version)                                                                            \
    X(X509_get_serialNumber)                                                                       \
    X(ASN1_INTEGER_set)                                                                            \
    X(X509_time_adj_ex)                                                                            \
    X(X509_getm_notBefore)                                                                         \
    X(X509_getm_notAfter)                                                                          \
    X(X509_set_pubkey)                                                                             \
    X(X509_get_subject_name)                                                                       \
    X(X509_NAME_add_entry_by_txt)                                                                  \
    X(X509_set_issuer_name)                                                                        \
    X(X509_sign)                                                                                   \
    X(i2d_X509)                                                                                    \
    X(BIO_new)                                                                                     \
    X(BIO_s_mem)                                                                                   \
    X(BIO_free)                                                                                    \
    X(BIO_read)                                                                                    \
    X(BIO_write)                                                                                   \
    X(BIO_ctrl_pending)

// These names come from libssl, so they stay apart from the libcrypto list above. Every entry must
// be a real function, because decltype(&::name) cannot take the address of a macro. SSL_CTX_ctrl
// is listed for that reason: OpenSSL's SSL_CTX_set_* style macros expand to calls of it. Keep each
// name here exactly as libssl spells it, since the name is both the slot's field name and the text
// of the symbol.
#define KIV_OPENSSL_SSL_FUNCTIONS(X)                                                               \
    X(OPENSSL_init_ssl)                                                                            \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_set_options)                                                                         \
    X(SSL_CTX_use_certificate)                                                                     \
    X(SSL_CTX_use_PrivateKey)                                                                      \
    X(SSL_CTX_set_cipher_list)                                                                     \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_set_bio)                                                                                 \
    X(SSL_connect)                                                                                 \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_get_error)                                                                               \
    X(SSL_get1_peer_certificate)
