// A stand-in for one of the two OpenSSL libraries that the run-time binding really opens: it
// exports every name the binding looks for, and nothing works. KIV_FAKE_OPENSSL_CRYPTO picks
// libcrypto's names, else libssl's; a variant renames one of them away on the command line.

#include "utility/cpp/OpenSSLFunctionList.h"

#define KIV_STAND_IN(name)                                                                         \
    extern "C" __attribute__((visibility("default"))) void name() {}

#ifdef KIV_FAKE_OPENSSL_CRYPTO
KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_STAND_IN)
#else
KIV_OPENSSL_SSL_FUNCTIONS(KIV_STAND_IN)
#endif
