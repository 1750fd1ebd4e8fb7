#pragma once

// The device side of inkpad: the table of known pads, discovery among the HID collections, the
// pad's limits and cipher capability through feature reports, and the read handle.
//
// The model table is deployment data read once from "inkpad-models.txt" beside the library (at
// most 70 rows; see parseModelRows); without it no pad matches. The queried limits of the
// selected pad are written into its row for the life of the process. State is process-wide and
// guarded by one lock; the reading thread works on a copy of the selection (PadSelection).

#include "os/hid/hidraw.h"
#include "pads/signpad.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace inkpad {

struct PadRow {
    uint32_t vid = 0, pid = 0, screenWidth = 0, screenHeight = 0;
    int32_t minX = 0, maxX = 0, minY = 0, maxY = 0, maxPressure = 2048;
    char vendor[56] = {};
    char model[32] = {};
    int encrypted = 0;
};

constexpr int kMaxRows = 70;
// Input reports longer than this are not read (the reading thread's buffer).
constexpr int kMaxReport = 256;

// One row a line: VID,PID,screen width,screen height,minX,maxX,minY,maxY,maxPressure,vendor,
// model,encrypted (numbers decimal or 0x hex; texts cut to their fields). Blank lines and lines
// starting with '#' are skipped; a row whose VID is 0 ends the table; a bad line is skipped and
// its number added to `bad`. Never more than kMaxRows rows.
std::vector<PadRow> parseModelRows(const std::string &text, std::vector<int> *bad = nullptr);

// What the reading thread needs of the selected pad, copied under the lock.
struct PadSelection {
    bool valid = false;
    PadRow row;
    std::string path;
    int inputLength = 0;
    bool plain() const { return row.vid == 0x0B57; }
};

int GetDeviceStatus();
int GetDeviceInfo(DeviceInfo *info);
int OpenDevice();
int CloseDevice();

PadSelection selection();
void clearLimitsQueried();
// The read handle: the one OpenDevice opened, else a new one on the selected path (null when
// it cannot be opened). takeReadHandle leaves none behind.
std::shared_ptr<oshid::HidHandle> readHandle(bool openIfNone);
std::shared_ptr<oshid::HidHandle> takeReadHandle();

// Feature exchange and commands; each true on success.
bool ReadFromUSB4(const uint8_t *request, uint8_t *reply);
bool SetEncryptionType(int type);
bool GetEncryptionType(uint8_t *type);
bool GetMaxXY(int *maxX, int *maxY);
bool GetMaxPressure(int *value);
bool SetMouseMode(int mode);
bool GetFirmwareVersion(char *text, size_t size);

// The folder of the loaded library, where its deployment files lie.
std::string libraryDir();

}  // namespace inkpad
