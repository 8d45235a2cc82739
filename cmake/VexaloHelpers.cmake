# Small helpers shared by every folder of the tree.

# vexalo_library(NAME SOURCES files... [QT comps...] [DEPS libs...])
# A static library of the listed sources (paths relative to the calling
# folder). Every folder names its files: a new file joins by being listed.
function(vexalo_library name)
    cmake_parse_arguments(A "" "" "SOURCES;QT;DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VEXALO_WARNINGS})
    foreach(c ${A_QT})
        target_link_libraries(${name} PUBLIC Qt5::${c})
    endforeach()
    if(A_DEPS)
        target_link_libraries(${name} PUBLIC ${A_DEPS})
    endif()
endfunction()

# vexalo_qtest(NAME SOURCES files... [LIBS libs...] [LABELS labels...] [TIMEOUT s] [NETNS])
# A QtTest program registered with CTest. Default label: unit. With NETNS it
# runs inside a fresh loopback-only network namespace (scripts/netns-run):
# every test that opens a socket does.
function(vexalo_qtest name)
    cmake_parse_arguments(A "NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT A_LABELS)
        set(A_LABELS unit)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VEXALO_WARNINGS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE Qt5::Test ${A_LIBS})
    if(A_NETNS)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-run $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VEXALO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXALO_BUILD_DIR=${CMAKE_BINARY_DIR};${VEXALO_TEST_ENV};${A_ENV}")
endfunction()

# vexalo_netns_test(NAME COMMAND cmd args... [LABELS labels...] [TIMEOUT s])
# Runs a command inside a fresh network namespace with only loopback up
# (scripts/netns-run); the namespace is removed afterwards whatever happens.
function(vexalo_netns_test name)
    cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
    if(NOT A_LABELS)
        set(A_LABELS integration)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-run ${A_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VEXALO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXALO_BUILD_DIR=${CMAKE_BINARY_DIR};${VEXALO_TEST_ENV};${A_ENV}")
endfunction()

# vexalo_script_test(NAME COMMAND cmd args... [LABELS ...] [TIMEOUT s])
# A test that manages its own namespaces (ip netns pairs) or needs none.
function(vexalo_script_test name)
    cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
    if(NOT A_LABELS)
        set(A_LABELS integration)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${A_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VEXALO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXALO_BUILD_DIR=${CMAKE_BINARY_DIR};${VEXALO_TEST_ENV};${A_ENV}")
endfunction()

# vexalo_fuzz_target(NAME SOURCES files... [LIBS libs...] CORPUS dir [SECONDS n])
# One fuzz entry (LLVMFuzzerTestOneInput) in two builds:
#  - in the normal build it links the replay main and runs its seed corpus
#    (label fuzz), so the seeds run under the sanitizers of this build;
#  - in the clang build (VEXALO_FUZZ=ON) it links libFuzzer, and the normal
#    build registers a bounded libFuzzer run of that binary (label fuzz).
set(VEXALO_FUZZ_BUILD_DIR "${CMAKE_BINARY_DIR}/fuzz-clang" CACHE PATH "clang build of the fuzz targets")
option(VEXALO_FUZZ "This build is the clang libFuzzer build" OFF)
if(VEXALO_FUZZ AND NOT TARGET fuzzers)
    add_custom_target(fuzzers)
endif()
function(vexalo_fuzz_target name)
    cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT A_SECONDS)
        set(A_SECONDS 20)
    endif()
    if(VEXALO_FUZZ)
        add_executable(${name} ${A_SOURCES})
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE ${A_LIBS})
        add_dependencies(fuzzers ${name})
        return()
    endif()
    add_executable(${name}_replay ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${A_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 120)
    file(RELATIVE_PATH _rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_test(NAME ${name}_libfuzzer
        COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run-libfuzzer ${VEXALO_FUZZ_BUILD_DIR}/${_rel}/${name} ${A_CORPUS} ${A_SECONDS})
    set_tests_properties(${name}_libfuzzer PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# vexalo_gui_test(NAME SOURCES files... [LIBS libs...] [TIMEOUT s])
# A QtTest program that needs a display: it runs under Xvfb (label gui).
function(vexalo_gui_test name)
    cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 180)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VEXALO_WARNINGS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE Qt5::Test ${A_LIBS})
    add_test(NAME ${name} COMMAND xvfb-run -a -s "-screen 0 1024x768x24" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "VEXALO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXALO_BUILD_DIR=${CMAKE_BINARY_DIR};${VEXALO_TEST_ENV};${A_ENV}")
endfunction()
