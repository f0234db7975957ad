#pragma once

// What libkiv.so exports. The library's code is compiled with hidden visibility, so only what
// carries KIV_EXPORT is seen outside it: the API classes (their members, virtual tables and
// type information, which a catch or dynamic_cast across the library's edge needs) and
// functions. The same code in the static archives that the tests link is unaffected.
#define KIV_EXPORT __attribute__((visibility("default")))
