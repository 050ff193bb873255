# The application core: the connect request with the full exclusion list, and the tray icon.
orlune_bench(bench_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_core.cpp LIBS app)
