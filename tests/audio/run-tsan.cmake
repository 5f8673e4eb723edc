# Configures, builds and runs a ThreadSanitizer build of its own: -DSOURCE, -DBINARY, -DTEST (the test program).
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Debug
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
    message(FATAL_ERROR "configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env
                        "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp"
                        ${BINARY}/${TEST} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "tests failed under ThreadSanitizer")
endif()
