# Decoders of the account client's outside input: fuzz/<name>.cpp is target fuzz_<name>.
foreach(name account_config account_device_text account_redirect)
  orlune_fuzz(fuzz_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp LIBS zq_account)
endforeach()
