// How the client shows what happened: one line per result in text, or one JSON object per
// line with --json. Results go to `out`; failures go to `err` as text, and with --json also
// to `out` as an object with "ok": false, so a script reading `out` sees every outcome. What
// a line holds comes from the operations table: a call's arguments and results, a callback's
// fields.
#pragma once

#include <ndk/binder_platform.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/latency.h"
#include "client/operations.h"
#include "client/response_collector.h"

namespace zvsr::client {

class Report {
public:
    Report(bool json, std::ostream& out, std::ostream& err);

    // Also watches `fd` (the descriptor behind `out`) for a reader that has gone.
    void watchOutput(int fd) { outFd_ = fd; }
    // True once `out` cannot be written any more: a write failed, or the reading end of the
    // watched pipe is closed.
    bool closed() const;

    // A two-way call that succeeded, or a oneway request that was sent and has no answer.
    void result(const std::string& label, const Operation& op, const nlohmann::json& args,
                const nlohmann::json& results);
    // The answer to a oneway request: in JSON with `label` as its command, in text headed by
    // `head`. An answer with a service-level error (value3 not 0) has "ok": false in JSON; in
    // text it is an answer line like any other.
    void answer(const std::string& label, const std::string& head, const Operation& request,
                const ReceivedCallback& callback);
    // With --fail-on-error: says on `err` that an answer carried an error.
    void serviceError(const std::string& label, const ReceivedCallback& callback);
    // The service's dump: its lines, and in JSON also as a tree (see dumpTree).
    void dump(const std::vector<std::string>& lines);
    // `setup` describes what was measured; in text it is a line of its own before the summary.
    void summary(const std::string& setupText, const nlohmann::json& setup, const LatencySummary& summary);
    // Text as it stands (describe, completion); in JSON mode the object instead.
    void document(const std::string& text, const nlohmann::json& object);

    void callFailed(const std::string& command, binder_status_t status);
    void timedOut(const std::string& command, int timeoutMs, size_t received, size_t expected);
    // An answer that is not the one awaited: another kind, another slot or a serial out of
    // order. `why` says which.
    void unexpected(const std::string& label, const std::string& head, const Operation& request,
                    const ReceivedCallback& callback, const std::string& why);
    void cannotConnect(const std::string& path, const std::string& reason);
    // Any other failure: `text` on `err`, and with --json `object` on `out`.
    void problem(const std::string& text, const nlohmann::json& object);

private:
    void line(const std::string& text);
    void failure(const std::string& text, const std::string& jsonLine);

    bool json_;
    std::ostream& out_;
    std::ostream& err_;
    int outFd_ = -1;
};

// One JSON object as the client writes it on a line: compact, keys sorted, bytes that are not
// UTF-8 replaced by U+FFFD instead of an exception.
std::string jsonLine(const nlohmann::json& object);

// The indented "name: value" lines of a dump as nested JSON: a line ending in ':' opens an
// object for the lines indented under it; a value made of name=value words becomes an
// object; every other value is a string, as shown (quotes removed); lines indented under a
// plain value go beside it. A line without a colon but with
// name=value words is one item of an array named by its first word; any other line is kept
// in "text". Names are lowercase with '_' for spaces and dashes.
nlohmann::json dumpTree(const std::vector<std::string>& lines);

}  // namespace zvsr::client
