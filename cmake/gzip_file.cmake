# cmake -DGZIP=... -DSOURCE=... -DOUTPUT=... -P gzip_file.cmake
execute_process(COMMAND ${GZIP} -9n -c ${SOURCE} OUTPUT_FILE ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
