# One place where sanitizers are switched on, for every target of the build.
#   ZVSR_SANITIZE=address,undefined   AddressSanitizer + UndefinedBehaviorSanitizer
#   ZVSR_SANITIZE=thread              ThreadSanitizer
#   ZVSR_SANITIZE=fuzzer-no-link,address,undefined   instrumentation for libFuzzer builds
if(ZVSR_SANITIZE)
    set(_zvsr_flags "-fsanitize=${ZVSR_SANITIZE}" -fno-omit-frame-pointer -g)
    if(ZVSR_SANITIZE MATCHES "undefined")
        list(APPEND _zvsr_flags -fno-sanitize-recover=all)
    endif()
    add_compile_options(${_zvsr_flags})
    # fuzzer-no-link only instruments; the fuzz binaries link the fuzzer runtime themselves.
    string(REPLACE "fuzzer-no-link," "" _zvsr_link "${ZVSR_SANITIZE}")
    string(REPLACE "fuzzer-no-link" "" _zvsr_link "${_zvsr_link}")
    if(_zvsr_link)
        add_link_options("-fsanitize=${_zvsr_link}")
    endif()
endif()
