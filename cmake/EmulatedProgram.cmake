# zvsr_emulated_program(<target> <variable>)
# Sets <variable> to a path that runs the program <target> on this machine: its own file, or
# in a cross build a script of the same name that executes it under CMAKE_CROSSCOMPILING_EMULATOR
# (the program keeps the script's pid). For tools that run a program by its path: scripts,
# help2man.
function(zvsr_emulated_program target variable)
    if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(${variable} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
        return()
    endif()
    set(script "${PROJECT_BINARY_DIR}/emulated/$<TARGET_FILE_NAME:${target}>")
    set(${variable} "${script}" PARENT_SCOPE)
    # One script per program, whoever asks first makes it.
    get_property(made GLOBAL PROPERTY ZVSR_EMULATED_${target})
    if(made)
        return()
    endif()
    set_property(GLOBAL PROPERTY ZVSR_EMULATED_${target} TRUE)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT "${script}"
         CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
endfunction()
