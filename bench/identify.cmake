# The identification screen painted, encoded and compressed, as rollcall makes it per pad.
kiv_add_bench(identify SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_identify.cpp LIBS kiv_identify)
