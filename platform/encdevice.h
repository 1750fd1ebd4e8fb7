#pragma once

#include "platform/zvhiddevice.h"

// The maker's encrypting reader (USB 2021:0005): the HID reader that speaks 0xBB frames
// (EncProtocal) for its version query and on the asynchronous path. Which frame answers a
// request is the request's codec's to say, so the SAM queries it inherits work as on any reader.
class EncDevice : public ZVHidDevice {
    Q_OBJECT
public:
    EncDevice(QUsbDevice::Id id, QObject *parent = nullptr);

    bool checkVersion() override;

protected:
    const ZVProtocal &frameRules() const override;
};
