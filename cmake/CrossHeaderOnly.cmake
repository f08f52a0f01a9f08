# A cross build takes the header-only libraries of the programs (CLI11, nlohmann_json, toml11)
# from this machine, where their packages are architecture-independent. The build holds a
# folder laid out like /usr with links to just their headers and package files, and searches it
# as one more root: no other header of this machine reaches the cross compiler.
set(_zvsr_root "${PROJECT_BINARY_DIR}/cross-header-only")
set(_zvsr_links
    include/CLI include/nlohmann include/toml include/toml.hpp
    share/cmake/CLI11 share/cmake/nlohmann_json share/cmake/toml11)
file(MAKE_DIRECTORY "${_zvsr_root}/usr/include" "${_zvsr_root}/usr/share/cmake")
foreach(_zvsr_link IN LISTS _zvsr_links)
    # A missing library shows as find_package's own error.
    if(EXISTS "/usr/${_zvsr_link}" AND NOT EXISTS "${_zvsr_root}/usr/${_zvsr_link}")
        file(CREATE_LINK "/usr/${_zvsr_link}" "${_zvsr_root}/usr/${_zvsr_link}" SYMBOLIC)
    endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH "${_zvsr_root}")
