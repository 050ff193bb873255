# Logging: the cost of a disabled level and of one service log event.
orlune_bench(bench_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_service.cpp LIBS zq_core)
