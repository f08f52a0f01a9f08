# The transport tests: sessions between processes and over socketpairs, driven through a probe
# binder class of their own. The peer program is the other process; the test binaries find it
# next to themselves.
add_library(transport_test_support STATIC
    transport_probe.cpp
    transport_harness.cpp
    transport_wire.cpp
    transport_flow.cpp)
target_include_directories(transport_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The wire helpers read the runtime's frames with its own decoder and build theirs by hand
# (tests/support), never with its encoder.
target_link_libraries(transport_test_support PUBLIC
    zvsimradio::binder_host zvsimradio::binder_host_frame_codec zvsimradio::test_support
    GTest::gtest)

add_executable(transport_peer transport_peer.cpp)
target_link_libraries(transport_peer PRIVATE transport_test_support)

# The same session and concurrency tests run over socketpairs inside one process and against a
# peer process; the binaries differ only in the transport they pick.
zvsr_add_test(transport_socketpair_test
    SOURCES transport_session_test.cpp transport_concurrency_test.cpp transport_wire_test.cpp
            transport_server_test.cpp transport_kind_socketpair.cpp
    LIBS transport_test_support
    LABELS concurrency)
zvsr_add_test(transport_process_test
    SOURCES transport_session_test.cpp transport_concurrency_test.cpp transport_wire_test.cpp
            transport_peer_process_test.cpp transport_identity_test.cpp
            transport_kind_peer_process.cpp
    LIBS transport_test_support
    LABELS concurrency multiprocess)
add_dependencies(transport_process_test transport_peer)
# A second uid for the identity tests: the peer runs as nobody through setpriv (they skip
# without it, or when not run as root).
find_program(ZVSR_SETPRIV setpriv)
target_compile_definitions(transport_process_test PRIVATE ZVSR_SETPRIV="${ZVSR_SETPRIV}")

# Oneway flow by credit, frames that must never wait behind oneway calls, and call deadlines,
# over a socketpair and against a peer process. The connect timeouts need no peer.
zvsr_add_test(transport_flow_socketpair_test
    SOURCES transport_credit_test.cpp transport_flow_test.cpp transport_deadline_test.cpp
            transport_connect_test.cpp transport_kind_socketpair.cpp
    LIBS transport_test_support
    LABELS concurrency)
zvsr_add_test(transport_flow_process_test
    SOURCES transport_credit_test.cpp transport_flow_test.cpp transport_deadline_test.cpp
            transport_kind_peer_process.cpp
    LIBS transport_test_support
    LABELS concurrency multiprocess)
add_dependencies(transport_flow_process_test transport_peer)

# Sessions that only this process will do: a socket pair's root, and the trace in a fresh
# process of this binary.
zvsr_add_test(runtime_session_test
    SOURCES runtime_session_test.cpp
    LIBS transport_test_support
    LABELS concurrency multiprocess)

# The randomized stress run, shared with bench/stress: a few seeds here, each a few seconds.
add_library(transport_stress STATIC transport_stress.cpp)
target_link_libraries(transport_stress PUBLIC transport_test_support)
add_executable(transport_stress_test transport_stress_test.cpp)
target_link_libraries(transport_stress_test PRIVATE transport_stress GTest::gtest_main)
add_dependencies(transport_stress_test transport_peer)
foreach(seed 1 2 3)
    add_test(NAME transport_stress_seed_${seed} COMMAND transport_stress_test)
    # Under an emulator the peer program starts through it, as in every other test.
    set(stress_environment "ZVSR_STRESS_SEED=${seed}")
    if(ZVSR_TEST_LAUNCHER)
        list(APPEND stress_environment "ZVSR_TEST_LAUNCHER=${ZVSR_TEST_LAUNCHER}")
    endif()
    set_tests_properties(transport_stress_seed_${seed} PROPERTIES
        ENVIRONMENT "${stress_environment}"
        LABELS "concurrency;multiprocess"
        TIMEOUT 120)
endforeach()

# Shared-memory lanes against a raw peer that writes the rings by hand: the runtime's offer, its
# rings scribbled, bad regions offered to it, misplaced lane frames, too many lanes, a peer that
# never reads its ring.
zvsr_add_test(transport_lane_wire_test
    SOURCES transport_lane_wire_test.cpp
    LIBS transport_test_support
    LABELS concurrency)
