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

# Every test runs under tests/tools/sanitizer-run, so that a sanitizer report
# of any process in it (its own, or of a program it starts) fails it.
set(VEXALO_TEST_RUNNER ${CMAKE_SOURCE_DIR}/tests/tools/sanitizer-run)

# Timing: a bounded libFuzzer run keeps a core busy for its whole time, and
# several together load the machine enough to outrun the time limits of the
# tests that run programs in network namespaces (label integration). Each
# libFuzzer run therefore shares one RESOURCE_LOCK with each integration
# test, a lock per pair: no libFuzzer run starts beside an integration test
# or the other way round, while libFuzzer runs still run beside each other,
# and integration tests beside each other, as before. The libFuzzer runs are
# declared first (tests/fuzz comes before the tests that hold namespaces)
# and registered last, once every integration test is known.
define_property(GLOBAL PROPERTY VEXALO_LIBFUZZER_RUNS BRIEF_DOCS "libFuzzer run tests" FULL_DOCS "names")
define_property(GLOBAL PROPERTY VEXALO_INTEGRATION_TESTS BRIEF_DOCS "integration tests" FULL_DOCS "names")

# _vexalo_pair_locks(OUT FUZZ_RUNS TESTS): the lock of every pair.
function(_vexalo_pair_locks out fuzz_runs tests)
    set(locks)
    foreach(f ${fuzz_runs})
        foreach(t ${tests})
            list(APPEND locks "${f}+${t}")
        endforeach()
    endforeach()
    set(${out} "${locks}" PARENT_SCOPE)
endfunction()

# _vexalo_test_tmp(OUT NAME): the environment entry that gives a test its own
# temporary folder under the build tree. tests/tools/sanitizer-run, which
# runs every test, empties it at the start and points TMPDIR at it, so that
# QTemporaryDir, mktemp and Python's tempfile write there and not to the
# system's temporary folder; the run removes it when the test passes, and the
# next run of that test removes what a killed or failed run left.
function(_vexalo_test_tmp out name)
    set(${out} "VEXALO_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp/${name}" PARENT_SCOPE)
endfunction()

# _vexalo_test_properties(NAME LABELS TIMEOUT ENV): the properties every
# test gets; integration tests also take their locks against the libFuzzer
# runs. A QtTest function may take the test's whole time: QtTest's own
# limit per function (five minutes) would otherwise end a slow one on a busy
# machine before CTest's limit does. The namespace a test runs in
# (scripts/netns-run) lasts as long as the test may.
function(_vexalo_test_properties name labels timeout env)
    math(EXPR function_ms "${timeout} * 1000")
    _vexalo_test_tmp(tmp ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_ms};VEXALO_NETNS_TIMEOUT=${timeout};${tmp};${env}")
    if("integration" IN_LIST labels)
        get_property(fuzz_runs GLOBAL PROPERTY VEXALO_LIBFUZZER_RUNS)
        _vexalo_pair_locks(locks "${fuzz_runs}" ${name})
        if(locks)
            set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
        endif()
        list(LENGTH fuzz_runs seen)
        set_property(GLOBAL APPEND PROPERTY VEXALO_INTEGRATION_TESTS "${name}")
        set_property(GLOBAL PROPERTY VEXALO_FUZZ_RUNS_SEEN_BY_${name} ${seen})
    endif()
endfunction()

# A test that needs root or a network namespace is an integration test.
function(_vexalo_refuse_unit name labels)
    if("unit" IN_LIST labels)
        message(FATAL_ERROR "${name} runs in a network namespace: label it integration, not unit")
    endif()
endfunction()

set(_vexalo_test_env "VEXALO_SOURCE_DIR=${CMAKE_SOURCE_DIR};VEXALO_BUILD_DIR=${CMAKE_BINARY_DIR}")

# Client stacks: LeakSanitizer records allocation stacks with its slow
# unwinder, which also walks through libraries without frame pointers
# (OpenSSL, fontconfig, Qt Quick's), twelve frames deep to keep the cost
# down; the suppressions of tests/lsan.supp that name their functions need
# it. It reaches only the client programs: those linked with
# vexalo_client_asan_options (vexalo_client_program) take their options from
# VEXALO_CLIENT_ASAN_OPTIONS, which vexalo_client_stacks sets for a test. The
# relay and the bridge that a client starts inherit the variable but do not
# read it: under the slow unwinder every allocation walks the stack, and the
# relay took tens of seconds to read the trust store.
function(vexalo_client_program target)
    if(TARGET vexalo_client_asan_options)
        target_link_libraries(${target} PRIVATE vexalo_client_asan_options)
    endif()
endfunction()
function(vexalo_client_stacks test)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
        "VEXALO_CLIENT_ASAN_OPTIONS=fast_unwind_on_malloc=0:malloc_context_size=12")
endfunction()

# vexalo_qtest(NAME SOURCES files... [LIBS libs...] [LABELS labels...] [TIMEOUT s] [NETNS] [OPENSSL_STACKS])
# A QtTest program registered with CTest. Default label: unit. With NETNS it
# runs inside a fresh loopback-only network namespace (scripts/netns-run):
# every test that opens a socket does, and is an integration test.
# OPENSSL_STACKS: the test program is a client program with client stacks
# (above). A test that makes TLS connections through ApiService, or loads
# fonts, needs them for the suppressions of tests/lsan.supp to match.
function(vexalo_qtest name)
    cmake_parse_arguments(A "NETNS;OPENSSL_STACKS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT A_LABELS)
        if(A_NETNS)
            set(A_LABELS integration)
        else()
            set(A_LABELS unit)
        endif()
    endif()
    if(A_NETNS)
        _vexalo_refuse_unit(${name} "${A_LABELS}")
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 120)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VEXALO_WARNINGS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE Qt5::Test ${A_LIBS})
    if(A_NETNS)
        add_test(NAME ${name} COMMAND ${VEXALO_TEST_RUNNER} ${CMAKE_SOURCE_DIR}/scripts/netns-run $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${VEXALO_TEST_RUNNER} $<TARGET_FILE:${name}>)
    endif()
    # QtTest's own limit per test function (5 min) gives way to the test's.
    _vexalo_test_properties(${name} "${A_LABELS}" ${A_TIMEOUT}
        "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${A_TIMEOUT}000;${_vexalo_test_env};${VEXALO_TEST_ENV};${A_ENV}")
    if(A_OPENSSL_STACKS)
        vexalo_client_program(${name})
        vexalo_client_stacks(${name})
    endif()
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
    _vexalo_refuse_unit(${name} "${A_LABELS}")
    add_test(NAME ${name} COMMAND ${VEXALO_TEST_RUNNER} ${CMAKE_SOURCE_DIR}/scripts/netns-run ${A_COMMAND})
    _vexalo_test_properties(${name} "${A_LABELS}" ${A_TIMEOUT}
        "QT_QPA_PLATFORM=offscreen;${_vexalo_test_env};${VEXALO_TEST_ENV};${A_ENV}")
endfunction()

# vexalo_script_test(NAME COMMAND cmd args... [LABELS ...] [TIMEOUT s])
# A test that manages its own namespaces (ip netns pairs), or needs none and
# says so with LABELS unit.
function(vexalo_script_test name)
    cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
    if(NOT A_LABELS)
        set(A_LABELS integration)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${VEXALO_TEST_RUNNER} ${A_COMMAND})
    _vexalo_test_properties(${name} "${A_LABELS}" ${A_TIMEOUT}
        "QT_QPA_PLATFORM=offscreen;${_vexalo_test_env};${VEXALO_TEST_ENV};${A_ENV}")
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
    add_test(NAME ${name}_replay COMMAND ${VEXALO_TEST_RUNNER} $<TARGET_FILE:${name}_replay> ${A_CORPUS})
    _vexalo_test_tmp(tmp ${name}_replay)
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 120 ENVIRONMENT "${tmp}")
    # The libFuzzer run is registered at the end (see the timing note above).
    file(RELATIVE_PATH _rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set_property(GLOBAL APPEND PROPERTY VEXALO_LIBFUZZER_RUNS ${name}_libfuzzer)
    set_property(GLOBAL PROPERTY VEXALO_LIBFUZZER_COMMAND_${name}_libfuzzer
        ${CMAKE_SOURCE_DIR}/tests/fuzz/run-libfuzzer ${VEXALO_FUZZ_BUILD_DIR}/${_rel}/${name} ${A_CORPUS} ${A_SECONDS})
endfunction()

# Registers the libFuzzer runs, each with its locks against every
# integration test; called once, at the end of the top-level folder.
function(_vexalo_add_libfuzzer_runs)
    get_property(fuzz_runs GLOBAL PROPERTY VEXALO_LIBFUZZER_RUNS)
    get_property(timed GLOBAL PROPERTY VEXALO_INTEGRATION_TESTS)
    list(LENGTH fuzz_runs count)
    foreach(t ${timed})
        get_property(seen GLOBAL PROPERTY VEXALO_FUZZ_RUNS_SEEN_BY_${t})
        if(NOT seen EQUAL count)
            message(FATAL_ERROR "integration test ${t} is defined before a fuzz target: "
                "add the fuzz folders first, so that it can take its locks against every libFuzzer run")
        endif()
    endforeach()
    foreach(f ${fuzz_runs})
        get_property(command GLOBAL PROPERTY VEXALO_LIBFUZZER_COMMAND_${f})
        add_test(NAME ${f} COMMAND ${VEXALO_TEST_RUNNER} ${command})
        _vexalo_pair_locks(locks ${f} "${timed}")
        _vexalo_test_tmp(tmp ${f})
        set_tests_properties(${f} PROPERTIES LABELS fuzz TIMEOUT 300 ENVIRONMENT "${tmp}")
        if(locks)
            set_tests_properties(${f} PROPERTIES RESOURCE_LOCK "${locks}")
        endif()
    endforeach()
endfunction()
if(NOT VEXALO_FUZZ)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vexalo_add_libfuzzer_runs)
endif()

# vexalo_gui_test(NAME SOURCES files... [LIBS libs...] [TIMEOUT s] [NETNS])
# A QtTest program that needs a display: it runs under an Xvfb of its own
# (tests/tools/xvfb-display; label gui).
# With NETNS the display and the test run inside a fresh loopback-only
# network namespace (scripts/netns-run), for tests that talk to fake peers.
# Under AddressSanitizer the strict string checks are off for them:
# libxkbcommon-x11 hands strndup() a length beyond its string's end (legal:
# strndup stops at the end of the string), which those checks take for an
# overflow. The test program is a client program with client stacks (see
# vexalo_client_stacks), so that the suppressions of Qt Quick's own leaks
# match; no session bus is looked for (libdbus would start one for the
# display).
function(vexalo_gui_test name)
    cmake_parse_arguments(A "NETNS" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 180)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VEXALO_WARNINGS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE Qt5::Test ${A_LIBS})
    set(command ${CMAKE_SOURCE_DIR}/tests/tools/xvfb-display $<TARGET_FILE:${name}>)
    if(A_NETNS)
        set(command ${CMAKE_SOURCE_DIR}/scripts/netns-run ${command})
    endif()
    add_test(NAME ${name} COMMAND ${VEXALO_TEST_RUNNER} ${command})
    _vexalo_test_properties(${name} gui ${A_TIMEOUT}
        "DBUS_SESSION_BUS_ADDRESS=disabled:;QTEST_FUNCTION_TIMEOUT=${A_TIMEOUT}000;${_vexalo_test_env};${VEXALO_TEST_ENV};${A_ENV}")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=path_list_append:strict_string_checks=0")
    vexalo_client_program(${name})
    vexalo_client_stacks(${name})
endfunction()
