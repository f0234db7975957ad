// A program that links the TLS transport as the shipped programs do: its dynamic section must
// not need OpenSSL, and it must start without it. Prints whether OpenSSL is there, then what
// making a TLS interface gives.

#include "sdk/tls/TlsInterface.h"

#include <iostream>

int main() {
    std::cout << (Tabrix::OpenSSL::tlsLibrariesPresent() ? "present" : "absent") << '\n';
    try {
        Tabrix::Kiv::TlsInterface tls;
        std::cout << "made\n";
    } catch (const Tabrix::OpenSSL::LoaderError& failure) {
        std::cout << "LoaderError: " << failure.what() << '\n';
    }
    return 0;
}
