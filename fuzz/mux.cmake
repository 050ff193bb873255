# Fuzz targets of the tunnel multiplexer: fuzz/<name>.cpp is target fuzz_<name>.
foreach(name mux_session)
  orlune_fuzz(fuzz_${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp LIBS zq_tunnel)
endforeach()
