# The IP stack's decoders of adapter input: the packet parser, fragment reassembly and the
# whole device loop.
orlune_fuzz(fuzz_rivlet_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/rivlet_packet.cpp LIBS rivlet)
orlune_fuzz(fuzz_rivlet_device_loop SOURCES ${CMAKE_CURRENT_LIST_DIR}/rivlet_device_loop.cpp LIBS rivlet)
orlune_fuzz(fuzz_rivlet_reassembly SOURCES ${CMAKE_CURRENT_LIST_DIR}/rivlet_reassembly.cpp LIBS rivlet)
