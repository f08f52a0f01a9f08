// When the platform cannot create a local binder, the stubs mark nothing stable and hand back
// no binder, and the object is none the worse. This binary stands in for AIBinder_new, which
// refuses while the test asks it to, and for AIBinder_markVintfStability, which records what
// it is given; both pass everything else on to the runtime.
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "test_peers.h"

namespace {

std::atomic<bool> gRefuseNew{false};
std::mutex gMarkedMutex;
std::vector<AIBinder*> gMarked;

template <typename Fn>
Fn runtime(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::vector<AIBinder*> marked() {
    std::lock_guard<std::mutex> lock(gMarkedMutex);
    return gMarked;
}

void clearMarked() {
    std::lock_guard<std::mutex> lock(gMarkedMutex);
    gMarked.clear();
}

}  // namespace

extern "C" AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args) {
    // Refused before the class's onCreate runs, as a platform out of memory does.
    if (gRefuseNew.load()) return nullptr;
    using New = AIBinder* (*)(const AIBinder_Class*, void*);
    static const New forward = runtime<New>("AIBinder_new");
    return forward(clazz, args);
}

extern "C" void AIBinder_markVintfStability(AIBinder* binder) {
    {
        std::lock_guard<std::mutex> lock(gMarkedMutex);
        gMarked.push_back(binder);
    }
    using Mark = void (*)(AIBinder*);
    static const Mark forward = runtime<Mark>("AIBinder_markVintfStability");
    forward(binder);
}

namespace {

struct Row {
    const char* name;
    std::shared_ptr<ndk::ICInterface> (*make)();
};

const Row kRows[] = {
    {"request stub",
     [] {
         return std::static_pointer_cast<ndk::ICInterface>(
                 ndk::SharedRefBase::createShared<zvsr_test::RecordingService>());
     }},
    {"callback stub",
     [] {
         return std::static_pointer_cast<ndk::ICInterface>(
                 ndk::SharedRefBase::createShared<zvsr_test::RecordingCallback>());
     }},
};

class FailedBinder : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(runtime<void (*)()>("AIBinder_new"), nullptr)
                << "the runtime's AIBinder_new is not reachable behind the stand-in";
        clearMarked();
    }
    void TearDown() override { gRefuseNew = false; }
};

TEST_F(FailedBinder, NothingIsMarkedAndTheNextAsBinderTriesAgain) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        clearMarked();
        std::shared_ptr<ndk::ICInterface> object = row.make();

        gRefuseNew = true;
        EXPECT_EQ(object->asBinder().get(), nullptr);
        EXPECT_EQ(object->asBinder().get(), nullptr);
        gRefuseNew = false;
        EXPECT_TRUE(marked().empty()) << "a null binder was handed to AIBinder_markVintfStability";
        // No binder took an owner of the object.
        EXPECT_EQ(object.use_count(), 1);

        ndk::SpAIBinder binder = object->asBinder();
        ASSERT_NE(binder.get(), nullptr);
        EXPECT_EQ(marked(), std::vector<AIBinder*>{binder.get()});
        EXPECT_EQ(ndk::ICInterface::interfaceOf(binder.get()), object);
    }
}

}  // namespace
