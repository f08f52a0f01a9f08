# The transport tests: sessions between processes and over socketpairs, driven through a probe
# binder class of their own. The peer program is the other process; the test binaries find it
# next to themselves.
add_library(transport_test_support STATIC
    transport_probe.cpp
    transport_harness.cpp
    transport_wire.cpp
    transport_flow.cpp)
# The wire helpers build their frames with the runtime's own frame codec.
target_link_libraries(transport_test_support PUBLIC
    zvsimradio::binder_host zvsimradio::binder_host_frame_codec GTest::gtest)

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
            transport_peer_process_test.cpp transport_kind_peer_process.cpp
    LIBS transport_test_support
    LABELS concurrency multiprocess)
add_dependencies(transport_process_test transport_peer)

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
