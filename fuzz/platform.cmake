# Outside input read by the platform layer: exclusion-list entries (from the connect request) and
# the adapter-guid file.
orlune_fuzz(fuzz_exclusion_entry SOURCES ${CMAKE_CURRENT_LIST_DIR}/exclusion_entry.cpp LIBS zq_service)
