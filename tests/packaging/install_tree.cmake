# ctest fixture: installs the build tree BINARY_DIR below ROOT (a fresh directory), as an
# image build would: cmake --install with DESTDIR.
file(REMOVE_RECURSE "${ROOT}")
set(ENV{DESTDIR} "${ROOT}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install ${BINARY_DIR} failed: ${result}")
endif()
