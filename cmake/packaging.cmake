# Packages, made by cpack from the install rules: on Linux a .deb and a
# .tar.gz, for the cross-built Windows program a .zip. Binaries are
# stripped. Each package workflow writes SHA256SUMS beside what it made.
set(HANDLE_PROBE_PACKAGE_MAINTAINER "The handle-probe authors <maintainers@handle-probe.invalid>"
    CACHE STRING "The Maintainer field of the .deb: a name and an address")
if(NOT HANDLE_PROBE_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "HANDLE_PROBE_PACKAGE_MAINTAINER is '${HANDLE_PROBE_PACKAGE_MAINTAINER}'; "
                      "the Maintainer field needs a name and an address: Name <user@example.org>")
endif()

set(CPACK_PACKAGE_NAME handle-probe)
set(CPACK_PACKAGE_VENDOR "The handle-probe authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "handle-probe creates unnamed mutexes one after another and keeps every handle
open until the operating system refuses one more, reporting each count and the
total. Then, with all of them still held, it tries to create a new file a.txt
in the working directory, reports the result, deletes the file if it made it,
and exits with status 0.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # Beside bin\ in the .zip: a README written for the user who downloads
  # it, and the licence, both in Windows' line endings (the sources keep
  # LF).
  configure_file(${PROJECT_SOURCE_DIR}/docs/windows-readme.txt ${PROJECT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  # Copied as it is, but for the line endings: nothing in it is substituted.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  string(REPLACE "\r\n" "\n" license_text "${license_text}")
  string(REPLACE "\n" "\r\n" license_text "${license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${license_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
else()
  # Debian's name for the target processor: a cross toolchain file sets it;
  # for a native build it is dpkg's own, or derived from the processor.
  if(NOT HANDLE_PROBE_DEBIAN_ARCH)
    find_program(DPKG dpkg)
    if(DPKG AND NOT CMAKE_CROSSCOMPILING)
      execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE debian_arch
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    else()
      set(debian_arch_of_x86_64 amd64)
      set(debian_arch_of_aarch64 arm64)
      set(debian_arch_of_i686 i386)
      set(debian_arch_of_i386 i386)
      set(debian_arch_of_arm armhf)
      set(debian_arch_of_armv7l armhf)
      set(debian_arch_of_s390x s390x)
      set(debian_arch ${debian_arch_of_${CMAKE_SYSTEM_PROCESSOR}})
      if(NOT debian_arch)
        message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                            "set HANDLE_PROBE_DEBIAN_ARCH")
      endif()
    endif()
    set(HANDLE_PROBE_DEBIAN_ARCH ${debian_arch} CACHE STRING
        "The Architecture field of the .deb, in Debian's name for the processor")
  endif()
  set(CPACK_GENERATOR DEB TGZ)
  # Each architecture's packages are named for it, so they can lie side by side.
  set(CPACK_SYSTEM_NAME Linux-${HANDLE_PROBE_DEBIAN_ARCH})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HANDLE_PROBE_DEBIAN_ARCH})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HANDLE_PROBE_PACKAGE_MAINTAINER}")
  # A static program depends on nothing; a dynamic one on what it links.
  # dpkg-shlibdeps needs the target's own dpkg database, which a cross build
  # lacks; there the program links only the C library (the C++ runtime is
  # linked in), and cpack reads the newest symbol version it calls for.
  set(HANDLE_PROBE_DEPENDS_FROM_PROGRAM "")
  if(NOT HANDLE_PROBE_STATIC AND CMAKE_CROSSCOMPILING)
    set(HANDLE_PROBE_DEPENDS_FROM_PROGRAM ${PROJECT_BINARY_DIR}/src/handle-probe)
  elseif(NOT HANDLE_PROBE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  # What Debian's policy asks of a package's documentation: the licence as
  # a machine-readable copyright file, the changelog in Debian's format,
  # both compressed as dh_compress would (gzip -9n: no name, no time).
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/handle-probe)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${doc_dir})
  compress_for_install(${PROJECT_SOURCE_DIR}/CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})
  # lintian's overrides mean something in a .deb only: a component of
  # their own, left out of a plain install and the .tar.gz, and added to
  # the .deb's install by CPackProjectConfig.cmake.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME handle-probe
          COMPONENT deb_only EXCLUDE_FROM_ALL)
endif()

# At packaging time: the archives' time stamps, a cross build's
# dependencies, and the checksums.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project_config.cmake.in
               ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack_post_build.cmake)

include(CPack)

# The source archive, from the git clone (the package-source workflow).
find_package(Git QUIET)
if(GIT_FOUND)
  set(HANDLE_PROBE_SOURCE_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/build/packages/source
      CACHE PATH "Where the source_archive target writes the source archive")
  add_custom_target(source_archive
    COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DOUTPUT_DIR=${HANDLE_PROBE_SOURCE_PACKAGE_DIR} -DNAME=handle-probe
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/source_archive.cmake
    VERBATIM)
endif()
