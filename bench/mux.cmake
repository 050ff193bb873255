# Benchmarks of the tunnel multiplexer.
orlune_bench(mux_throughput SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_throughput.cpp LIBS zq_tunnel)
