// How replay compares a recorded run with a new one: serials count from each side's first
// answer (so another client's numbering is no difference, but a gap or a step back is), a
// transaction that was not replayed takes its answers out of the count, and a missing or
// another callback is shown as such. The callbacks' bytes are written by the library itself.
#include <gtest/gtest.h>

#include <aidl/vendor/zorva/hardware/zvsimradio/NonNullMarker.h>
#include <aidl/vendor/zorva/hardware/zvsimradio/RadioResponseInfo.h>

#include <string>
#include <vector>

#include "client/operations.h"
#include "client/record.h"
#include "client/replay.h"
#include "client/wire_fields.h"

namespace zvsr::client {
namespace {

using aidl::vendor::zorva::hardware::zvsimradio::RadioResponseInfo;

// The parcel of a getImsiResponse with `serial`, slot 0, no error and `imsi`.
std::vector<uint8_t> imsiAnswer(int32_t serial, const std::string& imsi) {
    AParcel* parcel = AParcel_create();
    RadioResponseInfo info;
    info.value1 = serial;
    aidl::vendor::zorva::hardware::zvsimradio::writeNonNullRecord(parcel, info);
    AParcel_writeString(parcel, imsi.data(), static_cast<int32_t>(imsi.size()));
    std::vector<uint8_t> bytes = parcelBytes(parcel, 0);
    AParcel_delete(parcel);
    return bytes;
}

// getImsi(0) answered by one getImsiResponse per serial given.
RecordedTransaction imsiRequest(std::vector<int32_t> serials, const std::string& imsi = "001010000000001") {
    RecordedTransaction t;
    t.op = findRequest("getImsi");
    t.flags = transactionFlags(*t.op);
    t.request = {0, 0, 0, 0};
    for (int32_t s : serials) t.callbacks.push_back({findCallback("getImsiResponse"), imsiAnswer(s, imsi)});
    return t;
}

std::vector<std::string> described(const std::vector<Difference>& list) {
    std::vector<std::string> out;
    for (const Difference& d : list) {
        out.push_back("#" + std::to_string(d.index) + " " + d.part + " " + d.field + ": " + d.recordedText + " / " +
                      d.nowText);
    }
    return out;
}

TEST(ReplayCompare, SerialsCountFromEachSidesFirstAnswer) {
    struct Case {
        const char* name;
        std::vector<int32_t> recorded;
        std::vector<int32_t> now;
        std::vector<std::string> differences;
    };
    const Case cases[] = {
            {"the same", {1, 2, 3}, {1, 2, 3}, {}},
            {"another start", {7, 8, 9}, {1, 2, 3}, {}},
            {"a gap now", {1, 2, 3}, {1, 2, 4},
             {"#3 getImsiResponse serial: answer 3 (serial 3) / answer 4 (serial 4)"}},
            {"a step back", {4, 5, 6}, {2, 1, 3},
             {"#1 getImsiResponse serial: answer 1 (serial 4) / answer 2 (serial 2)",
              "#2 getImsiResponse serial: answer 2 (serial 5) / answer 1 (serial 1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordedTransaction> recorded;
        std::vector<RecordedTransaction> now;
        for (int32_t s : c.recorded) recorded.push_back(imsiRequest({s}));
        for (int32_t s : c.now) now.push_back(imsiRequest({s}));
        EXPECT_EQ(described(compareTransactions(recorded, now)), c.differences);
    }
}

TEST(ReplayCompare, ATransactionNotReplayedLeavesTheCountAndOtherAnswersShow) {
    // The second was not sent again (redacted): the third's serial 3 is the new run's 2.
    std::vector<RecordedTransaction> recorded = {imsiRequest({1}), imsiRequest({2}), imsiRequest({3})};
    std::vector<RecordedTransaction> now = {imsiRequest({1}), RecordedTransaction{}, imsiRequest({2})};
    EXPECT_EQ(described(compareTransactions(recorded, now)), std::vector<std::string>{});

    // No answer now, two answers now, another IMSI, another callback.
    recorded = {imsiRequest({1}), imsiRequest({2}), imsiRequest({3}), imsiRequest({4})};
    now = {imsiRequest({}), imsiRequest({1, 2}), imsiRequest({3}, "999"), imsiRequest({4})};
    now[3].callbacks[0].op = findCallback("getImeiResponse");
    EXPECT_EQ(described(compareTransactions(recorded, now)),
              (std::vector<std::string>{"#1 callbacks count: 1 / 0", "#2 callbacks count: 1 / 2",
                                        "#2 getImsiResponse serial: answer 2 (serial 2) / answer 1 (serial 1)",
                                        "#3 getImsiResponse result: \"001010000000001\" / \"999\"",
                                        "#4 callback 1 callback: getImsiResponse / getImeiResponse"}));
}

}  // namespace
}  // namespace zvsr::client
