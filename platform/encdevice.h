#pragma once

#include "platform/zvhiddevice.h"

// The maker's encrypting reader (USB 2021:0005): the HID reader that speaks 0xBB frames
// (EncProtocal) for its version query and on the asynchronous path. An exchange takes the
// answer whose frame carries the request's command byte; the SAM queries it inherits keep
// their own echo test.
class EncDevice : public ZVHidDevice {
    Q_OBJECT
public:
    EncDevice(QUsbDevice::Id id, QObject *parent = nullptr);

    bool checkVersion() override;
};
