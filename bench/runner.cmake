# A whole wipecon run against kivsim with 1 and 8 pads: the pads are served in parallel.
kiv_add_bench(wipecon
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_wipecon.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/ProgramRun.cpp
    LIBS kiv_simprocess kiv_utility)
target_compile_definitions(bench_wipecon PRIVATE KIV_PROGRAM_DIR="$<TARGET_FILE_DIR:wipecon>")
add_dependencies(bench_wipecon wipecon)
