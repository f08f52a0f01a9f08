// Reference-counted interface objects and the interface base classes.
//
// Every interface object (service, proxy, default implementation) derives from
// SharedRefBase, lives on the heap and is held through std::shared_ptr. A local object is
// exposed as a binder of a class defined with ICInterface::createClass; the binder's user data
// holds one owner of the object, and the object keeps only a weak handle to its binder.
#pragma once

#include <ndk/binder_auto_utils.h>
#include <ndk/binder_platform.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ndk {

// Base of every interface object. Create objects with createShared; an object that never had
// a shared owner, or is destroyed while one still lives, stops the process when destroyed.
// The memory of every subclass object comes from malloc and goes back with free.
class SharedRefBase {
public:
    SharedRefBase() = default;
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;
    virtual ~SharedRefBase();

    // A further owner of this object. The first call on an object creates its first owner,
    // which deletes the object through its virtual destructor. Make that first call before the
    // object is reachable from another thread (createShared does). When the first owner's
    // control block cannot be allocated it throws std::bad_alloc: the object then never gets
    // an owner (later calls give an empty one) and stays the caller's to delete, which the
    // destructor's checks allow.
    std::shared_ptr<SharedRefBase> ref();

    // ref(), converted without a run-time type test: T must be the object's class or a base.
    template <class T>
    std::shared_ptr<T> ref() {
        return std::static_pointer_cast<T>(ref());
    }

    // Creates a T and returns its first owner. Throws std::bad_alloc when memory for the
    // object or its first owner cannot be had; the object is then destroyed and freed once,
    // without the destructor's fatal checks.
    template <class T, class... Args>
    static std::shared_ptr<T> createShared(Args&&... args) {
        T* object = new T(std::forward<Args>(args)...);
        try {
            return object->template ref<T>();
        } catch (const std::bad_alloc&) {
            delete object;
            throw;
        }
    }

    // Throws std::bad_alloc when malloc fails, as any allocation function does.
    static void* operator new(size_t size);
    static void operator delete(void* pointer);

private:
    std::once_flag selfOnce;
    std::weak_ptr<SharedRefBase> selfWeak;
};

// Base of every interface. Derived interfaces append their operations after these, whose order
// is the slot order of every interface class.
class ICInterface : public SharedRefBase {
public:
    ICInterface() = default;
    ~ICInterface() override = default;

    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;
    // Does nothing and returns STATUS_OK unless overridden.
    virtual binder_status_t dump(int fd, const char** args, uint32_t numArgs);
    // Does nothing and returns STATUS_OK unless overridden.
    virtual binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                               uint32_t argc);

    // The local object behind `binder`, or empty for null and for a binder without user data
    // (a remote one). Only for binders of classes made by createClass: check the class first
    // (AIBinder_associateClass), since the user data of other classes is something else.
    static std::shared_ptr<ICInterface> interfaceOf(AIBinder* binder);

    // Defines a binder class whose local binders carry an ICInterfaceData record, with the
    // dump and shell-command callbacks installed. Null when the platform refuses the
    // definition; nothing is installed then.
    static AIBinder_Class* createClass(const char* descriptor,
                                       AIBinder_Class_onTransact onTransact);

    // User data of every local binder of a class made by createClass. Its functions are the
    // class callbacks; the platform may call them on any of its threads.
    struct ICInterfaceData {
        // Keeps the object alive as long as the binder exists.
        std::shared_ptr<ICInterface> interfacePtr;

        // `args` is the object the binder is created for, as an ICInterface* turned into
        // void*: AIBinder_new(clazz, static_cast<ICInterface*>(this)). Gives the object its
        // first owner if it had none.
        static void* onCreate(void* args);
        static void onDestroy(void* userData);
        // STATUS_DEAD_OBJECT for a null binder, a binder without user data or without object;
        // otherwise the object's dump, run on an owner held for the call.
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args,
                                      uint32_t numArgs);
        // As onDump, with the object's handleShellCommand.
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err,
                                                  const char** argv, uint32_t argc);
    };
};

// Service-side base of interface I. The binder is created on demand by the stub's
// createBinder and cached weakly: while any strong reference to it exists asBinder returns
// that same binder, and once the platform has destroyed it the next asBinder makes a new one.
template <class I>
class BnCInterface : public I {
public:
    BnCInterface() = default;
    ~BnCInterface() override = default;

    // ---- ICInterface ----
    SpAIBinder asBinder() override;
    bool isRemote() override { return false; }

protected:
    // Creates a new local binder of the interface's class for this object. Called only by
    // asBinder, under its lock.
    virtual SpAIBinder createBinder() = 0;

private:
    // Serialises asBinder with its createBinder and the binder's onCreate.
    std::mutex binderMutex;
    // The binder last created for this object; destroyed before binderMutex.
    UniqueAIBinderWeak weakBinder;
};

template <class I>
SpAIBinder BnCInterface<I>::asBinder() {
    std::lock_guard<std::mutex> lock(binderMutex);
    SpAIBinder binder;
    if (weakBinder.get() != nullptr) {
        binder.set(AIBinder_Weak_promote(weakBinder.get()));
        if (binder.get() != nullptr) {
            return binder;
        }
    }
    binder = createBinder();
    // A failed creation leaves nothing worth caching.
    weakBinder.set(binder.get() != nullptr ? AIBinder_Weak_new(binder.get()) : nullptr);
    return binder;
}

// Client-side base of interface I: holds one strong reference to the remote binder for the
// proxy's whole life. No lock: the binder is set at construction and only read afterwards,
// each use through a reference of its own taken with asBinder.
template <class I>
class BpCInterface : public I {
public:
    explicit BpCInterface(const SpAIBinder& binder) : remoteBinder(binder) {}
    ~BpCInterface() override = default;

    // ---- ICInterface ----
    // A further strong reference to the remote binder.
    SpAIBinder asBinder() override { return remoteBinder; }
    bool isRemote() override { return AIBinder_isRemote(remoteBinder.get()); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        SpAIBinder binder = remoteBinder;
        return AIBinder_dump(binder.get(), fd, args, numArgs);
    }

private:
    SpAIBinder remoteBinder;
};

}  // namespace ndk
