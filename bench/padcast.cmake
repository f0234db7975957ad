# padcast's fitting and encoding of a phone photo, with and without the scaled decode, beside
# Qt's own full decode of the same file; whole runs on one and four scripted pads.
kiv_add_bench(padcast SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_padcast.cpp LIBS kiv_padcast kiv_runner_testing)
