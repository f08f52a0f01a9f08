// What the transport tests run on: a private socket folder and the peer program as a separate
// process (both kept by tests/support), and the two ways of reaching a probe service (a
// socketpair inside this process, or a Unix socket served by a peer process), behind one
// interface so that the same tests run over both.
#pragma once

#include "transport_probe.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace transport_test {

using zvsr_support::ChildProcess;
using zvsr_support::describeExit;
using zvsr_support::Millis;
using zvsr_support::TempDir;
using zvsr_support::waitUntil;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// What a timed expectation allows beyond its deadline: the time the build's instrumentation
// may add to a wake-up and a round trip, never a figure of speed.
constexpr Millis kTimingSlack{kThreadSanitizer ? 4000 : kAddressSanitizer ? 2000 : 1000};


// Starts the runtime's thread pool of this process once, with room for the tests' fan-out:
// kTestPoolThreads executing transactions (a test that changes it puts it back).
constexpr uint32_t kTestPoolThreads = 16;
void ensureThreadPool();

// The peer program: by default `transport_peer` next to the test binary.
std::string peerProgramPath();
void setPeerProgram(const std::string& path);

// Starts the peer program with `args`. Null with *error set when it cannot be started.
std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& args, std::string* error);

enum class TransportKind { kSocketpair, kPeerProcess };
void PrintTo(TransportKind kind, std::ostream* out);

// A probe service reached through the runtime.
class ProbeEndpoint {
  public:
    // The service is a probe of this process served over socketpairs, or a probe served on a
    // socket in `dir` by a peer process with `threads` binder threads and, unless 0, the frame
    // limit `frameLimit` (this process's own limit is the caller's business).
    static std::unique_ptr<ProbeEndpoint> create(TransportKind kind, const TempDir& dir,
                                                 uint32_t threads, std::string* error,
                                                 size_t frameLimit = 0);
    virtual ~ProbeEndpoint() = default;

    // A new session; *root is the probe root as a remote binder, already associated with the
    // probe class.
    virtual binder_status_t connect(BinderRef* root) = 0;
    // A stream socket whose other end the runtime serves with the probe root as a fresh
    // session; nothing has been sent on it yet. -1 on failure.
    virtual int openRawSession() = 0;
    // The process that runs the probe's handlers.
    virtual pid_t servicePid() const = 0;
    // The peer process, for the tests that end it; null for a socketpair.
    virtual ChildProcess* peer() { return nullptr; }
    // Ends the service. A peer process that is still running is asked to exit and must exit
    // cleanly (status 0: no crash, no sanitizer report) within a few seconds. Later calls
    // succeed without doing anything.
    virtual ::testing::AssertionResult finish() = 0;
};

// The transports this test binary runs its parameterised tests over.
std::vector<TransportKind> transportKinds();

std::string transportName(const ::testing::TestParamInfo<TransportKind>& info);

// A probe service and one session to it for each test, over the transport of the parameter.
class TransportTest : public ::testing::TestWithParam<TransportKind> {
  protected:
    void SetUp() override;
    void TearDown() override;

    TransportKind kind() const { return GetParam(); }

    TempDir dir_;
    std::unique_ptr<ProbeEndpoint> endpoint_;
    BinderRef root_;
};

}  // namespace transport_test
