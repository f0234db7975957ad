# The TLS transport against the in-process pad: connecting, with and without the key made
# while the pad starts, and a feature get's round trip.
if(TARGET kiv_scripted_tls_pad)
    kiv_add_bench(tls SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tls.cpp LIBS kiv_scripted_tls_pad)
endif()
# The same against a kivsim process: connecting with and without the overlapped key, and a
# Capability get's round trip over TLS beside the same get over HID.
kiv_add_bench(tls_kivsim SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tls_kivsim.cpp
    LIBS kiv_tls_core kiv_simprocess kiv_platform_sim)
