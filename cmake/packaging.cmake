# Packages, made by cpack from the install rules: on Linux a .deb and a
# .tar.gz, for the cross-built Windows program a .zip. Binaries are stripped.
set(HANDLE_PROBE_PACKAGE_MAINTAINER "The handle-probe authors"
    CACHE STRING "The Maintainer field of the .deb")

set(CPACK_PACKAGE_NAME handle-probe)
set(CPACK_PACKAGE_VENDOR "The handle-probe authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "handle-probe creates unnamed mutexes one after another and keeps every handle
open until the operating system refuses one more, reporting each count and the
total. Then, with all of them still held, it tries to create a new file a.txt
in the working directory, reports the result, deletes the file if it made it,
and exits with status 0.")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HANDLE_PROBE_PACKAGE_MAINTAINER}")
  # A static program depends on nothing; a dynamic one on what it links.
  if(NOT HANDLE_PROBE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()

include(CPack)
