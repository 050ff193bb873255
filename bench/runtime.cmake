# Runtime: channel hand-over throughput between threads.
orlune_bench(bench_runtime_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_channel.cpp LIBS zq_runtime)
