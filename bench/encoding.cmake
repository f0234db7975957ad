# Picture encoding in the three pixel formats and the compression of monochrome screens.
kiv_add_bench(encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_encoding.cpp LIBS kiv_protocol)
