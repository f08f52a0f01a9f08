// The one table of both interfaces that every command of zvsimradio-client reads: each
// operation's interface, name, transaction code, kind, parameters with their types, the short
// command that calls it and the callback that answers it. Parsing, calling, printing,
// `describe` and the completion script all come from here; nothing about an operation is
// written anywhere else in the program.
//
// Values travel through the program as JSON: an operation's arguments as one object keyed by
// parameter name, its results likewise. Bytes are lowercase hex strings; a callback argument
// is "self" (this client's callback object) or null.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradioResponse.h>
#include <ndk/binder_auto_utils.h>
#include <ndk/binder_platform.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zvsr::client {

enum class InterfaceId { kRequest, kResponse };

enum class CallKind { kTwoWay, kOneway };

enum class ValueType {
    kInt32,
    kBytes,
    kString,
    kCallback,      // an IZvsimradioResponse binder
    kSimlockInfo,   // ZvSimlockInfo record
    kSimPowerInfo,  // ZvSimPowerInfo record
    kResponseInfo,  // RadioResponseInfo record
};

// "int32", "byte[]", "String", "IZvsimradioResponse", "ZvSimlockInfo", ...
const char* typeName(ValueType type);

struct Parameter {
    const char* name;
    ValueType type;
    // What the value means in these programs, for help texts.
    const char* help;
};

// Where an invocation finds what it needs besides its arguments.
struct CallContext {
    // What "self" names for a callback argument.
    std::shared_ptr<aidl::vendor::zorva::hardware::zvsimradio::IZvsimradioResponse> self;
};

struct Operation;

// Calls the operation on `service` with `args` (checked already) and fills *results.
using Invoke = ndk::UniqueAStatus (*)(aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio& service,
                                      const CallContext& context, const nlohmann::json& args,
                                      nlohmann::json* results);

struct Operation {
    InterfaceId interface;
    const char* name;
    transaction_code_t code;
    CallKind kind;
    // A meta-transaction, answered by the library for every object of the interface.
    bool meta;
    std::vector<Parameter> in;
    // What a two-way call gives back through its out-arguments.
    std::vector<Parameter> out;
    // The short command of zvsimradio-client, or null.
    const char* command;
    // The callback of the other interface that answers this request, or null.
    const char* answeredBy;
    // Typed arguments that `all` and the help use.
    std::vector<const char*> example;
    // Null for the response interface: the client does not call its own callbacks.
    Invoke invoke;
    const char* summary;
};

struct InterfaceInfo {
    InterfaceId id;
    const char* name;
    const char* descriptor;
    const std::string& hash;
    // This library's own answer to the version meta-transaction.
    int32_t version;
};

const std::vector<InterfaceInfo>& interfaces();
const InterfaceInfo& interfaceInfo(InterfaceId id);

// Every operation of both interfaces: the request interface by code, its meta-transactions,
// then the response interface likewise.
const std::vector<Operation>& operations();

// An operation of the request interface by its name, its short command or its code (decimal
// or 0x hex); null when there is none.
const Operation* findRequest(std::string_view nameOrCode);
// An operation of the response interface by name; null when there is none.
const Operation* findCallback(std::string_view name);
// The callback that answers `request`, or null.
const Operation* answerOf(const Operation& request);
// The request that `callback` answers, or null.
const Operation* requestOf(const Operation& callback);

// What a positional argument is called on the command line ("PARAM1").
std::string placeholder(const Parameter& parameter);

// Fills *args from typed command-line words, one per parameter. On failure returns false with
// a message in *error ("STATE must be an int32, not \"on\"").
bool argumentsFromWords(const Operation& op, const std::vector<std::string>& words, nlohmann::json* args,
                        std::string* error);
// Fills *args from a JSON object keyed by parameter name; bytes may be a hex string or an
// array of numbers 0 to 255. Unknown and missing keys are errors.
bool argumentsFromJson(const Operation& op, const std::string& text, nlohmann::json* args,
                       std::string* error);

// One value as printed: in a line of `name=text` pairs, alone after the label (`bare`), and
// as a member of a JSON object.
struct Field {
    std::string name;
    nlohmann::json value;
    std::string text;
    std::string bare;
    // False for what JSON carries beside another field (an error's name).
    bool inText = true;
};

// The fields a value stands for, in order: a record gives its fields (a RadioResponseInfo with
// the names these programs give them: serial, slot, error), any other value itself.
void flatten(const Parameter& parameter, const nlohmann::json& value, std::vector<Field>* fields);

}  // namespace zvsr::client
