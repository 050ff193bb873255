# Fuzz targets of the connection profile and the relay's side of the tunnel handshake.
orlune_fuzz(fuzz_parse_profile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/parse_profile.cpp LIBS zq_control zq_proto)
orlune_fuzz(fuzz_handshake_responder SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handshake_responder.cpp LIBS zq_proto)
