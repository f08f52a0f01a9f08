# cmake -P script: install, then build the consumer and the README's service and client both
# ways and run them.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# The installed client, when the examples were built, is run against the README's service.
set(tools_client "")
if(EXISTS "${prefix}/bin/zvsimradio-client")
    set(tools_client "${prefix}/bin/zvsimradio-client")
endif()

# find_package
set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${build}")
run("${build}/consumer")
run(bash "${EXAMPLES_SCRIPT}" "${build}/example-service" "${build}/example-client" TERM
    ${tools_client})

# pkg-config, with the run-time library path that a prefix outside the system's needs
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
execute_process(COMMAND pkg-config --cflags --libs zvsimradio
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
execute_process(COMMAND pkg-config --variable=libdir zvsimradio
                OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR libdir STREQUAL "")
    message(FATAL_ERROR "pkg-config does not know zvsimradio")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
foreach(program main service client)
    run(${CXX} -std=c++17 -Wall -Wextra -Werror "${CONSUMER_DIR}/${program}.cpp" ${flags}
        "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/pkgconfig-${program}")
endforeach()
run("${WORK_DIR}/pkgconfig-main")
run(bash "${EXAMPLES_SCRIPT}" "${WORK_DIR}/pkgconfig-service" "${WORK_DIR}/pkgconfig-client" INT)
