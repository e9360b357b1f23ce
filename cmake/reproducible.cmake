# The same source gives the same bytes, wherever and whenever it is built.
#
# Every time stamp that reaches a file of the release is SOURCE_DATE_EPOCH:
# the one given in the environment when configuring, else the time of the
# last commit, else (in a source archive, which has no history) the commit
# time that git archive wrote into .source-date-epoch.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_failed ERROR_QUIET)
    if(git_failed)
      set(source_date_epoch "")
    endif()
  endif()
  if(NOT source_date_epoch MATCHES "^[0-9]+$" AND EXISTS ${PROJECT_SOURCE_DIR}/.source-date-epoch)
    file(STRINGS ${PROJECT_SOURCE_DIR}/.source-date-epoch source_date_epoch LIMIT_COUNT 1)
  endif()
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no SOURCE_DATE_EPOCH: set it in the environment to the release's time, "
                      "in seconds since 1970")
endif()
set(HANDLE_PROBE_SOURCE_DATE_EPOCH ${source_date_epoch})
# string(TIMESTAMP) reads it from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${HANDLE_PROBE_SOURCE_DATE_EPOCH})
string(TIMESTAMP HANDLE_PROBE_RELEASE_DATE "%Y-%m-%d" UTC)
message(STATUS "SOURCE_DATE_EPOCH ${HANDLE_PROBE_SOURCE_DATE_EPOCH} (${HANDLE_PROBE_RELEASE_DATE})")

# No path of the machine that built it goes into a binary: the source and
# build directories are named . and build in file names, debug information
# and __FILE__.
if(NOT MSVC)
  add_compile_options(
    $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>
    $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>)
endif()
# A PE image carries a link time unless told not to.
if(MINGW)
  add_link_options(LINKER:--no-insert-timestamp)
elseif(MSVC)
  add_link_options(/Brepro)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:/Brepro>)
endif()
# Installed directories get the same mode whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Compresses SOURCE into OUTPUT at build time as Debian's tools do,
# gzip -9n: the best compression, and neither the file's name nor its time
# in the header.
find_program(GZIP gzip)
function(compress_for_install source output)
  if(NOT GZIP)
    message(FATAL_ERROR "gzip is needed to compress ${source}")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP} -DSOURCE=${source} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
    VERBATIM)
  get_filename_component(name ${output} NAME)
  string(MAKE_C_IDENTIFIER "compress_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
