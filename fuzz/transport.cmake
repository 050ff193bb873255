# Fuzz targets of the tunnel transport: outside input the carriers decode.
orlune_fuzz(fuzz_poll_answer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/poll_answer.cpp LIBS zq_tunnel)
