# Configures, builds and runs the ThreadSanitizer build of the recorder's and player's thread tests.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Debug
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
    message(FATAL_ERROR "configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "build failed")
endif()
execute_process(COMMAND ${BINARY}/tst_soundthreads_tsan RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "tests failed under ThreadSanitizer")
endif()
