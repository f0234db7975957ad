# sign's outputs of a long signature: SVG, PNG and JSON text, and all three written to files.
kiv_add_bench(sign SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sign.cpp LIBS kiv_sign_core)
