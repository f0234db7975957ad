# kivsim: decoding a full colour picture, writing its PNG, and one feature report's round
# trip from the simulator backend through a kivsim process.
kiv_add_bench(sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sim.cpp
    LIBS kiv_simcore kiv_simprocess kiv_platform_sim)
