# The engine end to end: a world of namespaces for bench/engine_iperf.sh (iperf3 through the tunnel
# against the direct path). Run by hand, as root.
if(ORLUNE_BENCH)
  add_executable(engine-bench-world ${CMAKE_CURRENT_LIST_DIR}/engine_world.cpp
    ${PROJECT_SOURCE_DIR}/core/tests/e2e/inet_servers.cpp)
  target_link_libraries(engine-bench-world PRIVATE orlune_options zq_core zq_test_relay zq_fake_account OpenSSL::SSL)
  set_target_properties(engine-bench-world PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
