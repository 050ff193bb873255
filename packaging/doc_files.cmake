# Writes the package's copyright file and changelog (run with cmake -P at build time).
# Inputs: SOURCE_DIR (packaging/), LICENSES (the front-end's licenses/ folder), VERSION,
# MAINTAINER, OUT (folder for "copyright" and "changelog").

# The copyright file in the machine-readable format: the stanzas of copyright.in, then the full
# text of each bundled package's licence, as the front-end build collected them.
file(READ ${SOURCE_DIR}/copyright.in copyright)
foreach(entry "OFL-1.1-geist=geist-OFL.txt" "OFL-1.1-dseg=dseg-OFL.txt"
              "ISC-and-MIT-lucide=lucide-ISC.txt")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 file)
  if(NOT EXISTS ${LICENSES}/${file})
    message(FATAL_ERROR "packaging: ${LICENSES}/${file} is missing")
  endif()
  # Each line indented by one blank, empty lines as " .".
  file(READ ${LICENSES}/${file} text)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  while(text MATCHES "\n\n")
    string(REPLACE "\n\n" "\n.\n" text "${text}")
  endwhile()
  string(REPLACE "\n" "\n " text "${text}")
  string(APPEND copyright "\nLicense: ${name}\n ${text}\n")
endforeach()
file(WRITE ${OUT}/copyright "${copyright}")

# A native package's changelog: one entry for this version. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${OUT}/changelog "orlune (${VERSION}) stable; urgency=medium

  * Orlune ${VERSION}.

 -- ${MAINTAINER}  ${date}
")
