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

# Sessions on shared-memory lanes: sizes around a ring frame's limit, a dump's descriptor, the
# lane modes, a peer that dies while a caller waits on its lane, fork() with lanes open.
zvsr_add_test(transport_lane_socketpair_test
    SOURCES transport_lane_test.cpp transport_kind_socketpair.cpp
    LIBS transport_test_support
    LABELS concurrency)
target_include_directories(transport_lane_socketpair_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
zvsr_add_test(transport_lane_process_test
    SOURCES transport_lane_test.cpp transport_kind_peer_process.cpp
    LIBS transport_test_support
    LABELS concurrency multiprocess)
target_include_directories(transport_lane_process_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(transport_lane_process_test transport_peer)

# The transport suites run once more in another lane mode (BINDER_HOST_LANE, which the peer
# process inherits), their tests named "lane_<mode>.<test>": the default runs have lanes on.
function(zvsr_add_lane_mode_run name mode labels)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "lane_${mode}."
                         TEST_LIST ${name}_lane_${mode}_TESTS NO_PRETTY_VALUES
                         PROPERTIES ${ZVSR_TEST_PROPERTIES})
    set(environment "BINDER_HOST_LANE=${mode}")
    if(ZVSR_TEST_LAUNCHER)
        string(APPEND environment ";ZVSR_TEST_LAUNCHER=${ZVSR_TEST_LAUNCHER}")
    endif()
    set(settings_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_lane_${mode}.cmake")
    file(WRITE "${settings_file}"
         "foreach(t IN LISTS ${name}_lane_${mode}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES\n"
         "      LABELS \"${labels}\" ENVIRONMENT \"${environment}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${settings_file}")
endfunction()
foreach(suite transport_socketpair_test transport_flow_socketpair_test
              transport_lane_socketpair_test)
    zvsr_add_lane_mode_run(${suite} off "concurrency")
endforeach()
foreach(suite transport_process_test transport_flow_process_test transport_lane_process_test)
    zvsr_add_lane_mode_run(${suite} off "concurrency;multiprocess")
endforeach()
zvsr_add_lane_mode_run(transport_lane_socketpair_test nopoll "concurrency")
zvsr_add_lane_mode_run(transport_lane_process_test nopoll "concurrency;multiprocess")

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
# One seed of the stress run with lanes off.
add_test(NAME lane_off.transport_stress_seed_1 COMMAND transport_stress_test)
set(stress_environment "ZVSR_STRESS_SEED=1;BINDER_HOST_LANE=off")
if(ZVSR_TEST_LAUNCHER)
    list(APPEND stress_environment "ZVSR_TEST_LAUNCHER=${ZVSR_TEST_LAUNCHER}")
endif()
set_tests_properties(lane_off.transport_stress_seed_1 PROPERTIES
    ENVIRONMENT "${stress_environment}"
    LABELS "concurrency;multiprocess"
    TIMEOUT 120)

# Shared-memory lanes against a raw peer that writes the rings by hand: the runtime's offer, its
# rings scribbled, bad regions offered to it, misplaced lane frames, too many lanes, a peer that
# never reads its ring.
zvsr_add_test(transport_lane_wire_test
    SOURCES transport_lane_wire_test.cpp
    LIBS transport_test_support
    LABELS concurrency)
