#pragma once

// Control requests of simulated USB devices, shared by the testbeds that put USB devices into
// umockdev's sysfs (sim/usb for readers, sim/hid for the USB devices above hidraw nodes).

#include <linux/usb/ch9.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbsim {

// Answers one control request: fills at most `room` bytes at `data` for an IN request and
// returns their count, or returns a negative errno (-EPIPE: a stall).
using ControlHandler = std::function<int(const usb_ctrlrequest &setup, uint8_t *data, int room)>;

// Serves a USBDEVFS_CONTROL ioctl whose argument is `arg` through `control`; returns the
// ioctl's result and sets `err` on failure.
long serveControlIoctl(UMockdevIoctlData *arg, const ControlHandler &control, int &err);

// A USB string descriptor for UTF-16 text (cut to the 126 units a descriptor holds).
std::vector<uint8_t> stringDescriptor(const std::u16string &text);

}  // namespace usbsim
