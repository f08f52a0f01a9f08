// `replay FILE`: sends the requests of a record (record.h) again, in order, to the service
// it connects to, and compares what comes back with what was recorded, field by field as the
// operations table reads them.
//
// A new callback object stands for the recorded one: a request that handed the service a
// callback hands it the new one, and binders compare by whether one was sent. Serials are
// compared as each client counts them: both sides from their first answer, the record's
// without the answers of transactions that could not be replayed.
#pragma once

#include <aidl/vendor/zorva/hardware/zvsimradio/IZvsimradio.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/client_options.h"
#include "client/record.h"
#include "client/report.h"

namespace zvsr::client {

// One field that answered otherwise than recorded.
struct Difference {
    // The transaction's number in the record, from 1, and its operation.
    size_t index = 0;
    const char* operation = "";
    // Where: "request", "status", "reply", or a callback ("getImsiResponse 1").
    std::string part;
    // Which field of it ("result", "serial", "callbacks" for their count, "bytes").
    std::string field;
    nlohmann::json recorded;
    nlohmann::json now;
    // The two values as printed.
    std::string recordedText;
    std::string nowText;
};

// What a replay found. `recorded[i]` was sent again as `now[i]`, or skipped when
// `now[i].op` is null.
std::vector<Difference> compareTransactions(const std::vector<RecordedTransaction>& recorded,
                                            const std::vector<RecordedTransaction>& now);

// Replays `file` on `service` and prints every difference, then a summary. Returns
// kExitReplayDiffers when any field differs, kExitOutputClosed when the output went away,
// otherwise kExitOk.
int replayRecord(const ClientOptions& options, const RecordFile& file,
                 std::shared_ptr<aidl::vendor::zorva::hardware::zvsimradio::IZvsimradio> service,
                 Report& report);

}  // namespace zvsr::client
