# lks_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] LABELS <labels...>
#               [WRAPPER <command...>] [TIMEOUT <seconds>])
#
# One GoogleTest executable registered as one ctest test. WRAPPER runs the test binary under
# a command that starts the peers it needs (for example a private session bus with a keyring
# daemon); the binary's path is appended to the wrapper's arguments.
function(lks_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE lks_options GTest::gtest GTest::gmock GTest::gtest_main
                          ${ARG_LIBS})
    if(ARG_WRAPPER)
        add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "LKS_SOURCE_DIR=${CMAKE_SOURCE_DIR};LKS_BINARY_DIR=${CMAKE_BINARY_DIR};XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()
