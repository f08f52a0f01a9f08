# cmake -P script: the README shows the example programs verbatim. Each file below must appear
# in README.md as a fenced block right after a marker line naming it:
#   <!-- tests/install/consumer/service.cpp -->
#   ```cpp
#   ...the whole file...
#   ```
foreach(name socket_path.h service.cpp client.cpp)
    file(READ "${SOURCE_DIR}/tests/install/consumer/${name}" code)
    file(READ "${SOURCE_DIR}/README.md" readme)
    string(FIND "${readme}" "<!-- tests/install/consumer/${name} -->\n```cpp\n${code}```\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "README.md does not show tests/install/consumer/${name} as it is; "
                            "copy the file into its block")
    endif()
endforeach()
