#include <ndk/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binder_probe.h"

namespace {

// ---- SharedRefBase ----

class Tracked : public ndk::SharedRefBase {
public:
    explicit Tracked(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~Tracked() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }

private:
    bool* destroyed_;
};

bool sameGroup(const std::shared_ptr<void>& a, const std::shared_ptr<void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

TEST(SharedRefBaseTest, CreateSharedGivesTheFirstOwnerAndRefJoinsItsGroup) {
    bool destroyed = false;
    std::shared_ptr<Tracked> first = ndk::SharedRefBase::createShared<Tracked>(&destroyed);
    EXPECT_EQ(first.use_count(), 1);

    std::shared_ptr<ndk::SharedRefBase> second = first->ref();
    std::shared_ptr<Tracked> typed = first->ref<Tracked>();
    EXPECT_EQ(first.use_count(), 3);
    EXPECT_TRUE(sameGroup(first, second));
    EXPECT_EQ(typed.get(), first.get());

    first.reset();
    second.reset();
    EXPECT_FALSE(destroyed);
    typed.reset();
    EXPECT_TRUE(destroyed);
}

TEST(SharedRefBaseTest, RefOnAnUnownedObjectCreatesItsFirstOwner) {
    bool destroyed = false;
    auto* object = new Tracked(&destroyed);
    std::shared_ptr<ndk::SharedRefBase> owner = object->ref();
    EXPECT_EQ(owner.get(), object);
    EXPECT_EQ(owner.use_count(), 1);
    owner.reset();
    EXPECT_TRUE(destroyed);
}

TEST(SharedRefBaseTest, RefIsRacedSafelyOnceTheFirstOwnerExists) {
    std::shared_ptr<Tracked> object = ndk::SharedRefBase::createShared<Tracked>();
    constexpr int kThreads = 4;
    constexpr int kRefsPerThread = 500;
    std::vector<std::thread> threads;
    std::atomic<int> foreign{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRefsPerThread; ++i) {
                if (!sameGroup(object->ref(), object)) {
                    ++foreign;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(object.use_count(), 1);
}

const std::string kInterfaceUtilsFile =
    "frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils";

using SharedRefBaseDeathTest = ::testing::Test;

TEST_F(SharedRefBaseDeathTest, DestroyingAnObjectThatNeverHadAnOwnerStopsTheProcess) {
    EXPECT_DEATH(delete new Tracked(),
                 zvsr_test::literally(kInterfaceUtilsFile +
                                      ":58: SharedRefBase: no ref created during lifetime"));
}

TEST_F(SharedRefBaseDeathTest, DestroyingAnObjectThatStillHasAnOwnerStopsTheProcess) {
    EXPECT_DEATH(
        {
            std::shared_ptr<Tracked> owner = ndk::SharedRefBase::createShared<Tracked>();
            delete owner.get();
        },
        zvsr_test::literally(kInterfaceUtilsFile +
                             ":62: SharedRefBase: destructed but still able to lock weak_ptr. "
                             "Is this object double-owned?"));
}

// ---- A small interface of the tests' own ----

class ITestService : public ndk::ICInterface {
public:
    virtual int32_t answer() = 0;
};

binder_status_t onTransactTestService(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

AIBinder_Class* testServiceClass() {
    static AIBinder_Class* clazz =
        ndk::ICInterface::createClass("zvsimradio.test.ITestService", onTransactTestService);
    return clazz;
}

class BnTestService : public ndk::BnCInterface<ITestService> {
public:
    int createBinderCalls() const { return createBinderCalls_.load(); }

protected:
    ndk::SpAIBinder createBinder() override {
        ++createBinderCalls_;
        return ndk::SpAIBinder(
            AIBinder_new(testServiceClass(), static_cast<ndk::ICInterface*>(this)));
    }

private:
    std::atomic<int> createBinderCalls_{0};
};

// Neither dump nor handleShellCommand overridden.
class PlainService : public BnTestService {
public:
    explicit PlainService(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~PlainService() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }
    int32_t answer() override { return 42; }

private:
    bool* destroyed_;
};

constexpr binder_status_t kDumpResult = 5;
constexpr binder_status_t kShellResult = 6;

std::string joined(const char** args, uint32_t count) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        text += i == 0 ? "" : " ";
        text += args[i];
    }
    return text;
}

// Writes its arguments to the given descriptors and answers with its own codes.
class DumpingService : public PlainService {
public:
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        const std::string text = "dump " + joined(args, numArgs);
        return write(fd, text.data(), text.size()) < 0 ? STATUS_UNKNOWN_ERROR : kDumpResult;
    }
    binder_status_t handleShellCommand(int /*in*/, int out, int err, const char** argv,
                                       uint32_t argc) override {
        const std::string text = "shell " + joined(argv, argc);
        if (write(out, text.data(), text.size()) < 0 || write(err, "!", 1) < 0) {
            return STATUS_UNKNOWN_ERROR;
        }
        return kShellResult;
    }
};

class BpTestService : public ndk::BpCInterface<ITestService> {
public:
    explicit BpTestService(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
    int32_t answer() override { return -1; }
};

// A pipe whose read end never blocks.
class Pipe {
public:
    Pipe() {
        if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    int in() const { return fds_[1]; }
    // Everything written so far.
    std::string drain() const {
        std::string text;
        char chunk[256];
        ssize_t n;
        while ((n = read(fds_[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fds_[2];
};

// ---- BnCInterface ----

TEST(BnCInterfaceTest, AsBinderReturnsTheCachedBinderWhileItLives) {
    std::shared_ptr<PlainService> service = ndk::SharedRefBase::createShared<PlainService>();
    ASSERT_NE(testServiceClass(), nullptr);
    ndk::SpAIBinder first = service->asBinder();
    ASSERT_NE(first.get(), nullptr);

    // The cache is weak: a reference held elsewhere is what keeps the binder.
    AIBinder* held = first.get();
    AIBinder_incStrong(held);
    first.set(nullptr);
    ndk::SpAIBinder second = service->asBinder();
    EXPECT_EQ(second.get(), held);
    EXPECT_EQ(service->createBinderCalls(), 1);
    EXPECT_FALSE(service->isRemote());
    AIBinder_decStrong(held);
}

TEST(BnCInterfaceTest, AsBinderCreatesANewBinderOnceTheOldOneIsDestroyed) {
    std::shared_ptr<PlainService> service = ndk::SharedRefBase::createShared<PlainService>();
    {
        ndk::SpAIBinder binder = service->asBinder();
        // The binder's user data holds one owner of the object.
        EXPECT_EQ(service.use_count(), 2);
    }
    EXPECT_EQ(service.use_count(), 1);

    ndk::SpAIBinder again = service->asBinder();
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(service->createBinderCalls(), 2);
    EXPECT_EQ(service.use_count(), 2);
    EXPECT_EQ(ndk::ICInterface::interfaceOf(again.get()).get(), service.get());
    // The cache now follows the new binder.
    EXPECT_EQ(service->asBinder(), again);
    EXPECT_EQ(service->createBinderCalls(), 2);
}

TEST(BnCInterfaceTest, TheBinderKeepsItsObjectAlive) {
    bool destroyed = false;
    ndk::SpAIBinder binder;
    {
        std::shared_ptr<PlainService> service =
            ndk::SharedRefBase::createShared<PlainService>(&destroyed);
        binder = service->asBinder();
    }
    EXPECT_FALSE(destroyed);
    binder.set(nullptr);
    EXPECT_TRUE(destroyed);
}

TEST(BnCInterfaceTest, ABinderGivesAnUnownedObjectItsFirstOwner) {
    bool destroyed = false;
    auto* service = new PlainService(&destroyed);
    {
        ndk::SpAIBinder binder = service->asBinder();
        std::shared_ptr<ndk::ICInterface> owner = ndk::ICInterface::interfaceOf(binder.get());
        EXPECT_EQ(owner.get(), static_cast<ndk::ICInterface*>(service));
        EXPECT_EQ(owner.use_count(), 2);
    }
    EXPECT_TRUE(destroyed);
}

TEST(BnCInterfaceTest, ConcurrentAsBinderCallsShareOneBinder) {
    std::shared_ptr<PlainService> service = ndk::SharedRefBase::createShared<PlainService>();
    constexpr int kThreads = 8;
    std::vector<ndk::SpAIBinder> binders(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { binders[t] = service->asBinder(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const ndk::SpAIBinder& binder : binders) {
        EXPECT_EQ(binder, binders[0]);
    }
    EXPECT_EQ(service->createBinderCalls(), 1);
}

TEST(BnCInterfaceTest, AsBinderRacesWithTheBinderDying) {
    std::shared_ptr<PlainService> service = ndk::SharedRefBase::createShared<PlainService>();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ndk::SpAIBinder binder = service->asBinder();
                if (ndk::ICInterface::interfaceOf(binder.get()) != service) {
                    ++missing;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(missing.load(), 0);
    // Every binder is gone again, and with it every owner it held.
    EXPECT_EQ(service.use_count(), 1);
}

// ---- ICInterface ----

// A class of binders that carry something other than a live object as their user data.
const AIBinder_Class* userDataClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
        "zvsimradio.test.UserData", [](void* args) { return args; },
        ndk::ICInterface::ICInterfaceData::onDestroy, onTransactTestService);
    return clazz;
}

TEST(ICInterfaceTest, InterfaceOfFindsOnlyALiveLocalObject) {
    std::shared_ptr<PlainService> service = ndk::SharedRefBase::createShared<PlainService>();
    ndk::SpAIBinder local = service->asBinder();
    ndk::SpAIBinder withoutUserData(AIBinder_new(userDataClass(), nullptr));
    ndk::SpAIBinder withEmptyRecord(
        AIBinder_new(userDataClass(), new ndk::ICInterface::ICInterfaceData{}));

    EXPECT_EQ(ndk::ICInterface::interfaceOf(local.get()), service);
    EXPECT_EQ(ndk::ICInterface::interfaceOf(nullptr), nullptr);
    EXPECT_EQ(ndk::ICInterface::interfaceOf(withoutUserData.get()), nullptr);
    EXPECT_EQ(ndk::ICInterface::interfaceOf(withEmptyRecord.get()), nullptr);
}

TEST(ICInterfaceTest, DumpAndShellCommandWithoutAnObjectAreDeadObject) {
    ndk::SpAIBinder withoutUserData(AIBinder_new(userDataClass(), nullptr));
    ndk::SpAIBinder withEmptyRecord(
        AIBinder_new(userDataClass(), new ndk::ICInterface::ICInterfaceData{}));
    struct Case {
        const char* name;
        AIBinder* binder;
    };
    const Case cases[] = {
        {"null binder", nullptr},
        {"no user data", withoutUserData.get()},
        {"empty record", withEmptyRecord.get()},
    };
    Pipe pipe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ndk::ICInterface::ICInterfaceData::onDump(c.binder, pipe.in(), nullptr, 0),
                  STATUS_DEAD_OBJECT);
        EXPECT_EQ(ndk::ICInterface::ICInterfaceData::handleShellCommand(
                      c.binder, -1, pipe.in(), pipe.in(), nullptr, 0),
                  STATUS_DEAD_OBJECT);
    }
    EXPECT_EQ(pipe.drain(), "");
}

TEST(ICInterfaceTest, DumpReachesTheObjectThroughItsBinder) {
    const char* args[] = {"-a", "radio"};
    struct Case {
        const char* name;
        std::shared_ptr<BnTestService> service;
        binder_status_t status;
        std::string written;
    };
    const Case cases[] = {
        {"default dump", ndk::SharedRefBase::createShared<PlainService>(), STATUS_OK, ""},
        {"own dump", ndk::SharedRefBase::createShared<DumpingService>(), kDumpResult,
         "dump -a radio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ndk::SpAIBinder binder = c.service->asBinder();
        EXPECT_EQ(AIBinder_dump(binder.get(), pipe.in(), args, 2), c.status);
        EXPECT_EQ(pipe.drain(), c.written);
    }
}

TEST(ICInterfaceTest, ShellCommandReachesTheObjectThroughItsBinder) {
    const char* argv[] = {"set", "1"};
    struct Case {
        const char* name;
        std::shared_ptr<BnTestService> service;
        binder_status_t status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"default handler", ndk::SharedRefBase::createShared<PlainService>(), STATUS_OK, "", ""},
        {"own handler", ndk::SharedRefBase::createShared<DumpingService>(), kShellResult,
         "shell set 1", "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe out;
        Pipe err;
        ndk::SpAIBinder binder = c.service->asBinder();
        EXPECT_EQ(ndk::ICInterface::ICInterfaceData::handleShellCommand(binder.get(), -1,
                                                                         out.in(), err.in(),
                                                                         argv, 2),
                  c.status);
        EXPECT_EQ(out.drain(), c.out);
        EXPECT_EQ(err.drain(), c.err);
    }
}

// ---- BpCInterface ----

TEST(BpCInterfaceTest, HoldsItsBinderForItsWholeLife) {
    bool destroyed = false;
    std::shared_ptr<BpTestService> proxy;
    AIBinder* held = nullptr;
    {
        std::shared_ptr<PlainService> service =
            ndk::SharedRefBase::createShared<PlainService>(&destroyed);
        ndk::SpAIBinder binder = service->asBinder();
        held = binder.get();
        proxy = ndk::SharedRefBase::createShared<BpTestService>(binder);
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(proxy->asBinder().get(), held);
    // A local binder in this process: what the platform says of it.
    EXPECT_EQ(proxy->isRemote(), AIBinder_isRemote(held));
    proxy.reset();
    EXPECT_TRUE(destroyed);
}

TEST(BpCInterfaceTest, DumpGoesToTheRemoteBinder) {
    std::shared_ptr<DumpingService> service = ndk::SharedRefBase::createShared<DumpingService>();
    std::shared_ptr<BpTestService> proxy =
        ndk::SharedRefBase::createShared<BpTestService>(service->asBinder());
    const char* args[] = {"x"};
    Pipe pipe;
    EXPECT_EQ(proxy->dump(pipe.in(), args, 1), kDumpResult);
    EXPECT_EQ(pipe.drain(), "dump x");
}

}  // namespace
