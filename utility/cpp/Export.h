#pragma once

// The C++ API that the programs build on. libkiv.so no longer exports it: its version script
// (sdk/capi/kiv.map) keeps the C interface alone, and the programs link the library's pieces.
#define KIV_EXPORT __attribute__((visibility("default")))
