# Direct routing: address and name lookups with the full Russian range list loaded.
orlune_bench(bench_direct_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_rules.cpp
  LIBS zq_core zq_data)
