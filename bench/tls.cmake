# The TLS transport against the in-process pad: connecting, with and without the key made
# while the pad starts, and a feature get's round trip.
if(TARGET kiv_tlspad)
    kiv_add_bench(tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tls.cpp LIBS kiv_tlspad)
endif()
