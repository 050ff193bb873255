# The user-space IP stack: bulk TCP throughput through one flow, memory per idle TCP session.
orlune_bench(bench_rivlet_throughput SOURCES ${CMAKE_CURRENT_LIST_DIR}/rivlet_throughput.cpp LIBS rivlet)
orlune_bench(bench_rivlet_sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/rivlet_sessions.cpp LIBS rivlet)
