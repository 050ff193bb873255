# Throughput of one tunnelled stream over the stream carrier against plain TLS, both on loopback.
orlune_bench(transport_throughput SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport_throughput.cpp
  LIBS zq_tunnel zq_test_relay zq_fake_account)
