/*
 * An HID reader that asks for its version with EncProtocal command 1 and supplies the EncProtocal
 * frame rules.
 */
#include "platform/encdevice.h"

#include "platform/encprotocal.h"

#include <QtDebug>

EncDevice::EncDevice(QUsbDevice::Id id, QObject *parent)
    : ZVHidDevice(id, parent)
{
}

bool EncDevice::checkVersion()
{
    EncProtocal p;
    p.commandByte = 1;
    if (!sendAndRecvProtocal(&p, 300)) {
        qWarning().noquote() << deviceName() << "check version send recv error";
        return false;
    }
    // The text ends at the first zero byte, if there is one, so padding after it does not reach
    // the version.
    const int zero = p.data.indexOf('\0');
    setVersion(QString::fromUtf8(zero < 0 ? p.data : p.data.left(zero)));
    return true;
}

const ZVProtocal &EncDevice::frameRules() const
{
    static const EncProtocal rules;
    return rules;
}
