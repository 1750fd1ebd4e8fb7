#pragma once

// The signature-pad interface that both pad libraries export for the outside signing program:
// the records that cross it and the callback types. Records are byte-packed, little-endian; the
// offsets are the host's and asserted below. Texts are NUL-terminated, all of one library in one
// code page: inkpad's UTF-8, penpad's GBK (as its Windows original's ANSI code page).
//
// The Windows originals use the stdcall convention and ordinals; on Linux the host binds the
// entry points by name with the platform's one C calling convention.

#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)
struct DeviceInfo {
    char vendor[56];
    char model[32];
    char version[12];
    int32_t minX;
    int32_t minY;
    int32_t maxX;
    int32_t maxY;
    int32_t maxPressure;
    int32_t reserved;
    uint16_t VID;
    uint16_t PID;
    char serial[20];
};

struct TouchInfo {
    int32_t x;
    int32_t y;
    int32_t pressure;
    int32_t state;
};
#pragma pack(pop)

typedef int32_t (*TouchInfoCallBack)(TouchInfo info);
typedef int32_t (*DeviceStatusCallBack)(int32_t status);

}  // extern "C"

static_assert(sizeof(DeviceInfo) == 148, "DeviceInfo is 148 bytes");
static_assert(offsetof(DeviceInfo, model) == 56 && offsetof(DeviceInfo, version) == 88, "DeviceInfo texts");
static_assert(offsetof(DeviceInfo, minX) == 100 && offsetof(DeviceInfo, maxPressure) == 116, "DeviceInfo ranges");
static_assert(offsetof(DeviceInfo, reserved) == 120 && offsetof(DeviceInfo, VID) == 124, "DeviceInfo ids");
static_assert(offsetof(DeviceInfo, PID) == 126 && offsetof(DeviceInfo, serial) == 128, "DeviceInfo serial");
static_assert(sizeof(TouchInfo) == 16 && offsetof(TouchInfo, state) == 12, "TouchInfo is four int32");
