# Control pipe: reading the largest request and writing a full logs reply.
orlune_bench(bench_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_pipe.cpp LIBS zq_control)
