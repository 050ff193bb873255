# Fuzz targets of the tunnel's wire units and the text encodings: fuzz/<name>.cpp is target fuzz_<name>.
foreach(name decode_record decode_frames decode_target proto_encodings)
  orlune_fuzz(fuzz_${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp LIBS zq_proto)
endforeach()
