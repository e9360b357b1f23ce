# cmake -DGIT=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -DNAME=... -DVERSION=... -P source_archive.cmake
# The source archive of the release: what git tracks at the commit checked
# out, under NAME-VERSION/, as git archive makes it (the commit's time on
# every member, and that time in .source-date-epoch), with SHA256SUMS.
if(NOT EXISTS "${SOURCE_DIR}/.git")
  message(FATAL_ERROR "the source archive is made from a git clone, and ${SOURCE_DIR} is none")
endif()
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(changes)
  message(WARNING "the source archive holds the last commit, not the changes since:\n${changes}")
endif()
set(archive "${OUTPUT_DIR}/${NAME}-${VERSION}.tar.gz")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" archive --format=tar.gz
                        --prefix=${NAME}-${VERSION}/ --output=${archive} HEAD
                COMMAND_ERROR_IS_FATAL ANY)
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
write_checksums("${OUTPUT_DIR}" "${archive}")
