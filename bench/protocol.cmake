# Report distribution to subscribed queues, and the catalogue lookup behind every status wait.
kiv_add_bench(queues SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_queues.cpp LIBS kiv_fakepad)
kiv_add_bench(catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_catalogue.cpp LIBS kiv_protocol)
