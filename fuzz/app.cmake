# The application's decoder of outside input: the service's reply lines.
orlune_fuzz(fuzz_app_pipe_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_pipe_reply.cpp LIBS app)
