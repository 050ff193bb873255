# Decoders of outside input in the engine's routing rules.
foreach(target sniff_tls sniff_http dns_snoop normalize_site)
  orlune_fuzz(fuzz_${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp LIBS zq_core)
endforeach()
