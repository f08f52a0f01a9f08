#include "wire_bytes.h"

#include <cstdio>

namespace zvsr_support {

namespace {

void put32(Bytes* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

void pad4(Bytes* out) {
    while (out->size() % 4 != 0) out->push_back(0);
}

}  // namespace

ParcelBytes& ParcelBytes::i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }

ParcelBytes& ParcelBytes::i32s(std::initializer_list<int32_t> values) {
    for (int32_t value : values) i32(value);
    return *this;
}

ParcelBytes& ParcelBytes::u32(uint32_t value) {
    put32(&data_, value);
    return *this;
}

ParcelBytes& ParcelBytes::str(const std::string& text) {
    i32(static_cast<int32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    pad4(&data_);
    return *this;
}

ParcelBytes& ParcelBytes::nullStr() { return i32(-1); }

ParcelBytes& ParcelBytes::bytes(const Bytes& values) {
    i32(static_cast<int32_t>(values.size()));
    data_.insert(data_.end(), values.begin(), values.end());
    pad4(&data_);
    return *this;
}

ParcelBytes& ParcelBytes::nullBytes() { return i32(-1); }

ParcelBytes& ParcelBytes::binder(uint32_t kind, uint32_t handle) {
    offsets_.push_back(static_cast<uint32_t>(data_.size()));
    u32(kind);
    return u32(handle);
}

ParcelBytes& ParcelBytes::nullBinder() { return u32(wire::kBinderNull).u32(0); }

ParcelBytes& ParcelBytes::raw(const Bytes& values) {
    data_.insert(data_.end(), values.begin(), values.end());
    return *this;
}

FrameBytes& FrameBytes::body(const ParcelBytes& parcel) {
    data_ = parcel.data();
    offsets_ = parcel.offsets();
    return *this;
}

FrameBytes& FrameBytes::frameBytes(uint32_t value) {
    setFrameBytes_ = true;
    frameBytes_ = value;
    return *this;
}

FrameBytes& FrameBytes::dataBytes(uint32_t value) {
    setDataBytes_ = true;
    dataBytes_ = value;
    return *this;
}

FrameBytes& FrameBytes::objectCount(uint32_t value) {
    setObjectCount_ = true;
    objectCount_ = value;
    return *this;
}

Bytes FrameBytes::bytes() const {
    const auto dataBytes = static_cast<uint32_t>(data_.size());
    const auto objectCount = static_cast<uint32_t>(offsets_.size());
    Bytes out;
    put32(&out, setFrameBytes_ ? frameBytes_ : wire::kHeaderBytes + dataBytes + 4 * objectCount);
    put32(&out, type_);
    put32(&out, transactionId_);
    put32(&out, parentId_);
    put32(&out, handle_);
    put32(&out, code_);
    put32(&out, flags_);
    put32(&out, setDataBytes_ ? dataBytes_ : dataBytes);
    put32(&out, setObjectCount_ ? objectCount_ : objectCount);
    put32(&out, reserved_);
    out.insert(out.end(), data_.begin(), data_.end());
    for (uint32_t offset : offsets_) put32(&out, offset);
    return out;
}

FrameBytes helloFrame(uint32_t rootHandle, uint32_t frameLimit, uint32_t credit,
                      uint32_t capabilities) {
    ParcelBytes body;
    if (rootHandle != 0) {
        body.binder(wire::kBinderSenderObject, rootHandle);
    } else {
        body.nullBinder();
    }
    body.u32(capabilities).u32(credit);
    return FrameBytes(wire::kHello).code(wire::kProtocolVersion).flags(frameLimit).body(body);
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof(byte), i % 4 == 3 ? "%02x " : "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

}  // namespace zvsr_support
