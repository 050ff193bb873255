# The platform layer: packets per second from the kernel through the TUN reader and back, and the
# time to add and remove 10,000 bypass routes. Both need root and run in namespaces they create.
orlune_bench(bench_tun_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/tun_reader.cpp LIBS zq_platform)
orlune_bench(bench_tun_bypass_routes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tun_bypass_routes.cpp LIBS zq_service)
