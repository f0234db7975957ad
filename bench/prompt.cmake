# sign's prompt fitted to a screen (the longest prompt that fits, which tries every size) and
# painted, as the pad's picture takes it before each send.
kiv_add_bench(prompt SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_prompt.cpp LIBS kiv_sign_core)
