# Benchmarks of the tunnel handshake and its primitives.
orlune_bench(handshake SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handshake.cpp LIBS zq_proto)
