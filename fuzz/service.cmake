# Control-pipe request lines come from local clients.
orlune_fuzz(fuzz_pipe_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_request.cpp LIBS zq_control)
