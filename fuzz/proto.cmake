# Fuzz targets of the tunnel's wire units and the text encodings.
foreach(target decode_record decode_frames decode_target proto_encodings)
  orlune_fuzz(${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp LIBS zq_proto)
endforeach()
