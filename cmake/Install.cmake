# Installs the library, the host runtime, their public headers, a CMake package with exported
# targets (zvsimradio::zvsimradio, zvsimradio::binder_host), a pkg-config file, and the
# service and client programs when the examples are built.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZVSR_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zvsimradio")

# Installed code finds its neighbours in the same lib folder.
set_target_properties(zvsimradio binder_host PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS zvsimradio binder_host
        EXPORT zvsimradioTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The programs are not part of the CMake package; they find the libraries in ../lib.
if(TARGET zvsimradio-service AND TARGET zvsimradio-client)
    file(RELATIVE_PATH ZVSR_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(zvsimradio-service zvsimradio-client PROPERTIES
        INSTALL_RPATH "$ORIGIN/${ZVSR_BIN_TO_LIB}")
    install(TARGETS zvsimradio-service zvsimradio-client
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

foreach(dir ndk/include records/include interfaces/include host/include)
    if(EXISTS "${PROJECT_SOURCE_DIR}/${dir}")
        install(DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}/"
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
                FILES_MATCHING PATTERN "*.h")
    endif()
endforeach()

install(EXPORT zvsimradioTargets
        NAMESPACE zvsimradio::
        DESTINATION ${ZVSR_CMAKE_DIR})

configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/zvsimradioConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/zvsimradioConfig.cmake"
    INSTALL_DESTINATION ${ZVSR_CMAKE_DIR})
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/zvsimradioConfigVersion.cmake"
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zvsimradioConfig.cmake"
              "${PROJECT_BINARY_DIR}/zvsimradioConfigVersion.cmake"
        DESTINATION ${ZVSR_CMAKE_DIR})

# The .pc file finds the prefix relative to itself, so an installed tree can be moved.
file(RELATIVE_PATH ZVSR_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ZVSR_PC_TO_PREFIX "${ZVSR_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/zvsimradio.pc.in"
               "${PROJECT_BINARY_DIR}/zvsimradio.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zvsimradio.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
