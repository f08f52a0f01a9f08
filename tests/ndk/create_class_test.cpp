// Observes which callbacks createClass installs by standing in for the platform's two setters:
// calls from the library resolve to the definitions below, which record the call and forward
// it to the runtime.
#include <ndk/binder_interface_utils.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

struct Installed {
    std::string setter;
    const AIBinder_Class* clazz;
    void* callback;
};

std::vector<Installed>& installed() {
    static std::vector<Installed> calls;
    return calls;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump) {
    installed().push_back({"setOnDump", clazz, reinterpret_cast<void*>(onDump)});
    using Setter = void (*)(AIBinder_Class*, AIBinder_onDump);
    static const Setter forward = next<Setter>("AIBinder_Class_setOnDump");
    if (forward != nullptr) {
        forward(clazz, onDump);
    }
}

extern "C" void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                                     AIBinder_handleShellCommand handler) {
    installed().push_back({"setHandleShellCommand", clazz, reinterpret_cast<void*>(handler)});
    using Setter = void (*)(AIBinder_Class*, AIBinder_handleShellCommand);
    static const Setter forward = next<Setter>("AIBinder_Class_setHandleShellCommand");
    if (forward != nullptr) {
        forward(clazz, handler);
    }
}

namespace {

binder_status_t onTransactNothing(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}

TEST(CreateClassTest, InstallsDumpThenShellCommandOnTheDefinedClass) {
    ASSERT_NE(next<void (*)()>("AIBinder_Class_setOnDump"), nullptr)
        << "the runtime's setter is not reachable behind the stand-in";
    installed().clear();
    AIBinder_Class* clazz =
        ndk::ICInterface::createClass("zvsimradio.test.Installed", onTransactNothing);
    ASSERT_NE(clazz, nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(clazz), "zvsimradio.test.Installed");
    ASSERT_EQ(installed().size(), 2u);
    EXPECT_EQ(installed()[0].setter, "setOnDump");
    EXPECT_EQ(installed()[0].clazz, clazz);
    EXPECT_EQ(installed()[0].callback,
              reinterpret_cast<void*>(&ndk::ICInterface::ICInterfaceData::onDump));
    EXPECT_EQ(installed()[1].setter, "setHandleShellCommand");
    EXPECT_EQ(installed()[1].clazz, clazz);
    EXPECT_EQ(installed()[1].callback,
              reinterpret_cast<void*>(&ndk::ICInterface::ICInterfaceData::handleShellCommand));
}

TEST(CreateClassTest, ARefusedDefinitionGivesNullAndInstallsNothing) {
    installed().clear();
    EXPECT_EQ(ndk::ICInterface::createClass(nullptr, onTransactNothing), nullptr);
    EXPECT_TRUE(installed().empty());
}

}  // namespace
