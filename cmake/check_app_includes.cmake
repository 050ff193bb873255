# cmake -DSOURCE_DIR=<tree> -P check_app_includes.cmake
# Fails when a file under app/ includes a header of the service host (service/) or of the engine
# (core/). Test fixtures of those folders (service/tests/, core/tests/) are allowed: the
# application's end-to-end tests start the real service with them.
file(GLOB_RECURSE files ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/app/*.hpp ${SOURCE_DIR}/app/*.h)
set(faults)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](service|core)/")
  foreach(line ${lines})
    if(NOT line MATCHES "[\"<](service|core)/tests/")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      string(STRIP "${line}" line)
      list(APPEND faults "  ${shown}: ${line}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "layout check: app/ includes service host or engine headers:\n${text}")
endif()
