# Benchmarks of the tunnel's wire units.
orlune_bench(proto_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_frames.cpp LIBS zq_proto)
