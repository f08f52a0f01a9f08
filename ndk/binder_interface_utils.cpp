#include <ndk/binder_interface_utils.h>

#include <cstdlib>
#include <new>

namespace ndk {

namespace {

constexpr const char* kInterfaceUtilsFile =
    "frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils";
constexpr int kNoRefLine = 58;
constexpr int kStillOwnedLine = 62;

// The record behind a binder, or null when there is none.
ICInterface::ICInterfaceData* dataOf(AIBinder* binder) {
    if (binder == nullptr) {
        return nullptr;
    }
    return static_cast<ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder));
}

}  // namespace

// ---- SharedRefBase ----

SharedRefBase::~SharedRefBase() {
    // Runs the body only if no owner was ever created.
    std::call_once(selfOnce, [] {
        NDK_FATAL(kInterfaceUtilsFile, kNoRefLine, "SharedRefBase: no ref created during lifetime");
    });
    if (selfWeak.lock() != nullptr) {
        NDK_FATAL(kInterfaceUtilsFile, kStillOwnedLine,
                  "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
                  "double-owned?");
    }
    selfWeak.reset();
}

std::shared_ptr<SharedRefBase> SharedRefBase::ref() {
    std::shared_ptr<SharedRefBase> owner;
    bool refused = false;
    std::call_once(selfOnce, [&] {
        // Adopting through a unique_ptr keeps the object when the control block cannot be
        // allocated: a shared_ptr made from the raw pointer would delete it, and the
        // destructor would wait on this very once-flag. Nothing is thrown through call_once
        // either, since not every runtime resets the flag on an exception: the flag is set and
        // the object stays without an owner.
        // The default deleter runs the virtual destructor and this class's operator delete.
        std::unique_ptr<SharedRefBase> adopted(this);
        try {
            owner = std::shared_ptr<SharedRefBase>(std::move(adopted));
        } catch (const std::bad_alloc&) {
            static_cast<void>(adopted.release());
            refused = true;
            return;
        }
        selfWeak = owner;
    });
    if (refused) {
        throw std::bad_alloc();
    }
    // Locking only after call_once has returned keeps this from racing with the store above
    // when another thread makes the first call at the same moment.
    if (owner == nullptr) {
        owner = selfWeak.lock();
    }
    return owner;
}

void* SharedRefBase::operator new(size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void SharedRefBase::operator delete(void* pointer) {
    std::free(pointer);
}

// ---- ICInterface ----

binder_status_t ICInterface::dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
}

binder_status_t ICInterface::handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                                const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
}

std::shared_ptr<ICInterface> ICInterface::interfaceOf(AIBinder* binder) {
    ICInterfaceData* data = dataOf(binder);
    if (data == nullptr) {
        return nullptr;
    }
    return data->interfacePtr;
}

AIBinder_Class* ICInterface::createClass(const char* descriptor,
                                         AIBinder_Class_onTransact onTransact) {
    AIBinder_Class* clazz = AIBinder_Class_define(descriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz == nullptr) {
        return nullptr;
    }
    AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
    AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
    return clazz;
}

// ---- ICInterface::ICInterfaceData ----

void* ICInterface::ICInterfaceData::onCreate(void* args) {
    if (args == nullptr) {
        return nullptr;
    }
    auto* object = static_cast<ICInterface*>(args);
    return new ICInterfaceData{object->ref<ICInterface>()};
}

void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd, const char** args,
                                                     uint32_t numArgs) {
    ICInterfaceData* data = dataOf(binder);
    if (data == nullptr || data->interfacePtr == nullptr) {
        return STATUS_DEAD_OBJECT;
    }
    std::shared_ptr<ICInterface> object = data->interfacePtr;
    return object->dump(fd, args, numArgs);
}

binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in,
                                                                 int out, int err,
                                                                 const char** argv,
                                                                 uint32_t argc) {
    ICInterfaceData* data = dataOf(binder);
    if (data == nullptr || data->interfacePtr == nullptr) {
        return STATUS_DEAD_OBJECT;
    }
    std::shared_ptr<ICInterface> object = data->interfacePtr;
    return object->handleShellCommand(in, out, err, argv, argc);
}

}  // namespace ndk
