// The parcels a process's threads share beyond their own caches.
#include "limits.h"
#include "parcel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace {

using binder_host::deleteParcel;
using binder_host::kParcelCacheSize;
using binder_host::kParcelPoolMaxBytes;
using binder_host::kParcelPoolSize;
using binder_host::newParcel;

void onThread(const std::function<void()>& body) { std::thread(body).join(); }

// A thread that frees more parcels than its cache keeps leaves the small ones for another
// thread to make again; a large one is not kept for it.
TEST(ParcelPool, SmallParcelsFreedBeyondOneThreadsCacheAreMadeAgainByAnother) {
    constexpr size_t kBeyond = 4;
    // Whatever earlier tests left in the pool is held until the end: the pool starts empty.
    std::vector<AParcel*> held;
    onThread([&] {
        for (size_t i = 0; i < kParcelPoolSize; ++i) held.push_back(newParcel());
    });
    std::vector<AParcel*> made;
    AParcel* large = nullptr;
    onThread([&] {
        for (size_t i = 0; i < kParcelCacheSize + kBeyond; ++i) {
            AParcel* parcel = newParcel();
            ASSERT_NE(parcel, nullptr);
            ASSERT_EQ(parcel->writeInt32(static_cast<int32_t>(i)), STATUS_OK);
            made.push_back(parcel);
        }
        large = newParcel();
        ASSERT_NE(large, nullptr);
        for (size_t i = 0; i < kParcelPoolMaxBytes / 4 + 16; ++i) ASSERT_EQ(large->writeInt32(0), STATUS_OK);
    });
    ASSERT_EQ(made.size(), kParcelCacheSize + kBeyond);
    // The freeing thread's cache keeps up to its size, the pool takes the rest (a few at a
    // time, some of them from the cache); the large one goes.
    onThread([&] {
        for (AParcel* parcel : made) deleteParcel(parcel);
        deleteParcel(large);
    });
    onThread([&] {
        std::vector<AParcel*> taken;
        for (size_t i = 0; i < kParcelPoolSize; ++i) taken.push_back(newParcel());
        const size_t reused = static_cast<size_t>(std::count_if(made.begin(), made.end(), [&](AParcel* parcel) {
            return std::find(taken.begin(), taken.end(), parcel) != taken.end();
        }));
        EXPECT_GE(reused, kBeyond) << "parcels freed beyond the cache were not reused";
        for (AParcel* parcel : taken) {
            ASSERT_NE(parcel, nullptr);
            EXPECT_EQ(parcel->size(), 0u) << "a reused parcel keeps old data";
            EXPECT_LE(parcel->capacity(), kParcelPoolMaxBytes) << "a large parcel was pooled";
        }
        for (AParcel* parcel : taken) deleteParcel(parcel);
    });
    onThread([&] {
        for (AParcel* parcel : held) deleteParcel(parcel);
    });
}

}  // namespace
