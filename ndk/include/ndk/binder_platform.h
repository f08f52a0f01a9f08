// The binder platform operations that the library calls.
//
// On a device these are provided by the platform's binder runtime; on a Linux host by the
// host runtime in host/. The library only declares them here and never defines one: every
// symbol below stays undefined in the library and is resolved by whichever runtime it links.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Status codes ---------------------------------------------------------------------------

typedef int32_t binder_status_t;

enum {
    STATUS_OK = 0,
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -12,
    STATUS_INVALID_OPERATION = -38,
    STATUS_BAD_VALUE = -22,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -2,
    STATUS_PERMISSION_DENIED = -1,
    STATUS_NO_INIT = -19,
    STATUS_ALREADY_EXISTS = -17,
    STATUS_DEAD_OBJECT = -32,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -75,
    STATUS_NOT_ENOUGH_DATA = -61,
    STATUS_WOULD_BLOCK = -11,
    STATUS_TIMED_OUT = -110,
    STATUS_UNKNOWN_TRANSACTION = -74,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

// ---- Transactions -----------------------------------------------------------------------------

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
    FLAG_ONEWAY = 0x01,
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

// ---- Opaque handles ---------------------------------------------------------------------------

struct AIBinder;
typedef struct AIBinder AIBinder;
struct AIBinder_Weak;
typedef struct AIBinder_Weak AIBinder_Weak;
struct AIBinder_Class;
typedef struct AIBinder_Class AIBinder_Class;
struct AParcel;
typedef struct AParcel AParcel;
struct AStatus;
typedef struct AStatus AStatus;

// ---- Class callbacks --------------------------------------------------------------------------

// Called inside AIBinder_new with its argument; the result becomes the binder's user data.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// Called when the binder is destroyed, with its user data.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Called per incoming transaction, `in` positioned at the first argument.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                     const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args,
                                           uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                       const char** argv, uint32_t argc);

// ---- Read allocators --------------------------------------------------------------------------

// `length` counts the terminating NUL; -1 is a null string. Returns false to refuse.
typedef bool (*AParcel_stringAllocator)(void* stringData, int32_t length, char** buffer);
// `length` is the element count; -1 is a null array. Returns false to refuse.
typedef bool (*AParcel_byteArrayAllocator)(void* arrayData, int32_t length, int8_t** outBuffer);

// ---- Parcels ----------------------------------------------------------------------------------

AParcel* AParcel_create(void);
void AParcel_delete(AParcel* parcel);

int32_t AParcel_getDataPosition(const AParcel* parcel);
binder_status_t AParcel_setDataPosition(const AParcel* parcel, int32_t position);
int32_t AParcel_getDataSize(const AParcel* parcel);

binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value);
binder_status_t AParcel_readInt32(const AParcel* parcel, int32_t* value);

// `length` is the byte count without a terminator; a null `string` with length -1 is a null string.
binder_status_t AParcel_writeString(AParcel* parcel, const char* string, int32_t length);
binder_status_t AParcel_readString(const AParcel* parcel, void* stringData,
                                   AParcel_stringAllocator allocator);

// A null `arrayData` with length -1 is a null array.
binder_status_t AParcel_writeByteArray(AParcel* parcel, const int8_t* arrayData, int32_t length);
binder_status_t AParcel_readByteArray(const AParcel* parcel, void* arrayData,
                                      AParcel_byteArrayAllocator allocator);

// Writes `binder` or null. On success the reader's slot holds one reader-owned strong reference.
binder_status_t AParcel_writeStrongBinder(AParcel* parcel, AIBinder* binder);
binder_status_t AParcel_readStrongBinder(const AParcel* parcel, AIBinder** binder);

binder_status_t AParcel_writeStatusHeader(AParcel* parcel, const AStatus* status);
binder_status_t AParcel_readStatusHeader(const AParcel* parcel, AStatus** status);

// Copies `len` data bytes starting at `start` into `buffer`.
binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start, size_t len);
// Appends `len` raw data bytes; the data position is left at the start of the appended bytes.
binder_status_t AParcel_unmarshal(AParcel* parcel, const uint8_t* buffer, size_t len);

// ---- Binder classes ---------------------------------------------------------------------------

AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor,
                                      AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// ---- Binders ----------------------------------------------------------------------------------

AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);
void AIBinder_markVintfStability(AIBinder* binder);
void* AIBinder_getUserData(AIBinder* binder);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
bool AIBinder_isRemote(const AIBinder* binder);
void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);

binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// On STATUS_OK, *out holds the reply of a two-way call. The runtime may take the request
// (leaving *in null); the caller deletes whatever either slot holds afterwards.
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in,
                                  AParcel** out, binder_flags_t flags);

// ---- Statuses ---------------------------------------------------------------------------------

AStatus* AStatus_newOk(void);
AStatus* AStatus_fromStatus(binder_status_t status);
bool AStatus_isOk(const AStatus* status);
binder_status_t AStatus_getStatus(const AStatus* status);
void AStatus_delete(AStatus* status);

// ---- Fatal checks -----------------------------------------------------------------------------

#if defined(__ANDROID__)
// The system library's fatal check: prints "file:line: message" and aborts.
#define NDK_FATAL(file, line, message) __assert((file), (line), (message))
void __assert(const char* file, int line, const char* message) __attribute__((__noreturn__));
#else
// The host runtime's fatal check, with the contract of the device's: prints
// "file:line: message" to stderr and aborts.
void ABinderHost_fatal(const char* file, int line, const char* message)
    __attribute__((__noreturn__));
#define NDK_FATAL(file, line, message) ABinderHost_fatal((file), (line), (message))
#endif

#ifdef __cplusplus
}  // extern "C"
#endif
