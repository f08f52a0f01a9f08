# Installs the build into a scratch prefix and checks what a user of the tools gets there:
# both programs, the bash completion script and (when the build made them) both man pages,
# and that the installed client runs and finds its libraries.
# Arguments: BUILD_DIR, WORK_DIR, MAN_DIR (empty without man pages), VERSION.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

include(GNUInstallDirs)
set(expected
    "${CMAKE_INSTALL_BINDIR}/zvsimradio-client"
    "${CMAKE_INSTALL_BINDIR}/zvsimradio-service"
    "${CMAKE_INSTALL_DATADIR}/bash-completion/completions/zvsimradio-client")
if(MAN_DIR)
    list(APPEND expected
         "${CMAKE_INSTALL_MANDIR}/man1/zvsimradio-client.1"
         "${CMAKE_INSTALL_MANDIR}/man1/zvsimradio-service.1")
endif()
foreach(file IN LISTS expected)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

execute_process(COMMAND "${prefix}/${CMAKE_INSTALL_BINDIR}/zvsimradio-client" --version
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^zvsimradio-client ${VERSION}\n")
    message(FATAL_ERROR "the installed client does not run: ${result}\n${out}${err}")
endif()
execute_process(COMMAND "${prefix}/${CMAKE_INSTALL_BINDIR}/zvsimradio-service" --help
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed service does not run: ${result}\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed: ${expected}")
