# cmake -DTARBALL=... -DSHA256_FILE=... -DPATCH=... -DROOT=... -DSTAMP=... -P prepare.cmake
# Build-time preparation of the lwIP sources: the tarball must still have the
# SHA-256 that scripts/deps checked, the patch must apply exactly (no fuzz,
# no offset), then the stamp is written.
foreach(v TARBALL SHA256_FILE PATCH ROOT STAMP)
    if(NOT DEFINED ${v})
        message(FATAL_ERROR "prepare.cmake: ${v} is not set")
    endif()
endforeach()

file(READ "${SHA256_FILE}" want)
string(STRIP "${want}" want)
file(SHA256 "${TARBALL}" got)
if(NOT got STREQUAL want)
    message(FATAL_ERROR "lwIP tarball ${TARBALL} has SHA-256 ${got}, expected ${want}: run scripts/deps")
endif()

get_filename_component(parent "${ROOT}" DIRECTORY)
file(REMOVE_RECURSE "${ROOT}" "${STAMP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${TARBALL}"
    WORKING_DIRECTORY "${parent}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${ROOT}")
    message(FATAL_ERROR "cannot extract ${TARBALL} into ${ROOT}")
endif()

execute_process(COMMAND patch -p1 --fuzz=0 --no-backup-if-mismatch -d "${ROOT}" -i "${PATCH}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# patch applies a hunk at an offset even with --fuzz=0, and says so.
if(NOT rc EQUAL 0 OR out MATCHES "offset|fuzz" OR err MATCHES "offset|fuzz")
    file(REMOVE_RECURSE "${ROOT}")
    message(FATAL_ERROR "${PATCH} does not apply exactly to lwIP:\n${out}${err}")
endif()
file(TOUCH "${STAMP}")
