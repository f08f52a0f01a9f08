// Sessions inside this process where nothing but this process will do: the root handed to a
// socket pair lives as long as its remote binder, and the trace, which is read once per
// process and so needs a fresh one. Everything else a session does is in the transport suites
// (transport_*_test.cpp), run over socketpairs and against a peer process alike.
#include "transport_probe.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using transport_test::BinderRef;
using zvsr_support::Millis;

TEST(RuntimeSessionLifetime, RootOfASocketPairLivesAsLongAsItsRemoteBinder) {
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    BinderRef local = transport_test::makeProbe(destroyed);
    BinderRef remote;
    ASSERT_EQ(ABinderHost_socketpair(local.get(), remote.slot()), STATUS_OK);
    local.reset();
    EXPECT_EQ(destroyed->load(), 0) << "the remote reference keeps it";
    AIBinder_Weak* weak = AIBinder_Weak_new(remote.get());
    remote.reset();
    BinderRef promoted(AIBinder_Weak_promote(weak));
    EXPECT_FALSE(promoted) << "a weak reference kept the remote binder";
    AIBinder_Weak_delete(weak);
    EXPECT_TRUE(zvsr_support::waitUntil([&] { return destroyed->load() == 1; }, Millis(5000)));
    std::this_thread::sleep_for(Millis(10));
    EXPECT_EQ(destroyed->load(), 1);
}

// With kTraceCallVariable set, this binary makes one echo call over a socket pair and exits,
// before any test runs; the test below runs it so, with the trace on.
constexpr char kTraceCallVariable[] = "BINDER_HOST_TEST_TRACE_CALL";

const bool gIsTraceProcess = [] {
    if (std::getenv(kTraceCallVariable) == nullptr) return false;
    BinderRef local = transport_test::makeProbe();
    BinderRef remote;
    if (ABinderHost_socketpair(local.get(), remote.slot()) != STATUS_OK) _exit(3);
    if (!AIBinder_associateClass(remote.get(), transport_test::probeClass())) _exit(4);
    std::vector<uint8_t> out;
    _exit(transport_test::echo(remote.get(), {4}, &out) == STATUS_OK ? 0 : 5);
}();

TEST(RuntimeSessionTrace, OneLinePerTransactionOnEachSideWhenAskedFor) {
    zvsr_support::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::error_code failed;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
    ASSERT_FALSE(self.empty());
    zvsr_support::ChildProcess::Options options;
    options.env = {"BINDER_HOST_TRACE=1", std::string(kTraceCallVariable) + "=1"};
    options.outputDir = dir.path();
    zvsr_support::ChildProcess child({self}, options);
    ASSERT_TRUE(child.started()) << child.startError();
    std::optional<int> exit = child.wait(Millis(30000));
    const std::string text = child.err();
    ASSERT_TRUE(exit) << "the traced call did not finish";
    ASSERT_EQ(*exit, 0) << zvsr_support::describeExit(*exit) << "\n" << text;
    // The call itself, on the caller's side and on the side that ran it.
    for (const char* direction : {"out", "in"}) {
        std::string expected = std::string("binder_host: ") + direction + " session=";
        bool found = false;
        for (size_t at = text.find(expected); at != std::string::npos;
             at = text.find(expected, at + 1)) {
            std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(" code=1 flags=0x10000000 ") != std::string::npos &&
                line.find(" status=0 time_us=") != std::string::npos) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << direction << " line missing in:\n" << text;
    }
}

}  // namespace
