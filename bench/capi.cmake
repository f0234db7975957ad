# Pen samples from four kivsim pads at 1000 reports a second: the C interface's callback beside
# the C++ transport's queue; latency from arrival, and the process's CPU.
kiv_add_bench(capi SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_capi.cpp
    LIBS kiv_capi kiv_usb kiv_simprocess kiv_platform_sim)
