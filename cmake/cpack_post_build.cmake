# Run by cpack after each generator has made its package
# (CPACK_POST_BUILD_SCRIPTS), while the package still lies in cpack's
# scratch directory, before it is copied to the package directory.
#
# 1. A .tar.gz or .zip is packed anew so that it is the same bytes from
#    every build: members in name order, owned by root, with the modes a
#    umask of 022 gives and the release's time, and (for the .zip) no
#    extra fields and UTC times. cpack's own archives take the order in
#    which the file system lists the files, and the builder's uid. In a
#    .deb only the modes of the ar members need mending.
# 2. SHA256SUMS is written in the package directory, for sha256sum -c,
#    covering the packages this run of cpack has made so far and nothing
#    else there: one run makes the packages of every generator it is given.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(pack_anew archive)
  set(tree "${archive}.tree")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  run(${CMAKE_COMMAND} -E chdir "${tree}" ${CMAKE_COMMAND} -E tar xf "${archive}")
  run(chmod -R u+rw,go-w,a+rX "${tree}")
  run(find "${tree}" -exec touch -h -d "@${epoch}" {} +)
  file(GLOB_RECURSE members LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  list(SORT members)
  string(REPLACE ";" "\n" member_list "${members}")
  file(WRITE "${tree}.list" "${member_list}\n")
  file(REMOVE "${archive}")
  if(archive MATCHES "\\.tar\\.gz$")
    run(tar --create --file "${archive}.tar" --directory "${tree}" --no-recursion
            --files-from "${tree}.list" --format=gnu --sort=none
            --owner=0 --group=0 --numeric-owner --mtime=@${epoch})
    run(gzip -9n "${archive}.tar")
    file(RENAME "${archive}.tar.gz" "${archive}")
  else()
    run(${CMAKE_COMMAND} -E env TZ=UTC0 sh -c "cd \"$1\" && zip -q -X -9 \"$2\" -@ < \"$3\""
        pack "${tree}" "${archive}" "${tree}.list")
  endif()
  file(REMOVE_RECURSE "${tree}" "${tree}.list")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip)$")
    pack_anew("${package}")
  elseif(package MATCHES "\\.deb$")
    run(sh ${CMAKE_CURRENT_LIST_DIR}/normalize_deb.sh "${package}")
  endif()
endforeach()

# A global property outlives the generator: cpack runs each generator's
# scripts in a scope of its own, in one process.
set_property(GLOBAL APPEND PROPERTY HANDLE_PROBE_PACKAGES_MADE ${CPACK_PACKAGE_FILES})
get_property(packages_made GLOBAL PROPERTY HANDLE_PROBE_PACKAGES_MADE)
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
write_checksums("${CPACK_PACKAGE_DIRECTORY}" "${packages_made}")
