# Log messages may carry outside bytes (names sniffed from flows, peers' error texts).
orlune_fuzz(fuzz_log_lines SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_lines.cpp LIBS zq_core)
