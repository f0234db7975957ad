# inkview's pen path: from a read to the cell texts of a row, without the UI.
kiv_add_bench(inkview SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_inkview.cpp
    LIBS kiv_inkview kiv_fakepad)
