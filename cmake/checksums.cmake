# write_checksums(DIR NAME VERSION NEW_FILES): writes DIR/SHA256SUMS, for
# sha256sum -c, covering the packages of NAME and VERSION in DIR and the
# files NEW_FILES, which replace any of the same name there (cpack hands
# over its packages before it copies them into DIR).
function(write_checksums dir name version new_files)
  file(GLOB already_there LIST_DIRECTORIES false
       "${dir}/${name}-${version}*" "${dir}/${name}_${version}_*")
  set(names "")
  foreach(file IN LISTS already_there new_files)
    if(IS_DIRECTORY "${file}")
      continue()
    endif()
    get_filename_component(file_name "${file}" NAME)
    file(SHA256 "${file}" "hash_of_${file_name}")
    list(APPEND names "${file_name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(sums "")
  foreach(file_name IN LISTS names)
    string(APPEND sums "${hash_of_${file_name}}  ${file_name}\n")
  endforeach()
  file(WRITE "${dir}/SHA256SUMS" "${sums}")
  message(STATUS "SHA256SUMS in ${dir}: ${names}")
endfunction()
