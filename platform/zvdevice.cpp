#include "platform/zvdevice.h"

ZVDevice::ZVDevice(QObject *parent) : QObject(parent)
{
    registerPlatformMetaTypes();
}

ZVDevice::~ZVDevice() = default;

bool ZVDevice::checkVersion() { return false; }
bool ZVDevice::checkphyID() { return false; }
QString ZVDevice::readICCID() { return m_iccid; }
QString ZVDevice::readIMSI() { return m_imsi; }
QString ZVDevice::sendApduList(const QString &) { return QString(); }
ZVDevice::DeviceType ZVDevice::deviceType() { return m_deviceType; }
void ZVDevice::setDeviceType(const DeviceType &type) { m_deviceType = type; }
QString ZVDevice::version() { return m_version; }
QString ZVDevice::phyID() { return m_phyID; }
QString ZVDevice::deviceName() { return QString(); }
int ZVDevice::StartFindIDCard(unsigned char *) { return kFunctionNotImplemented; }
int ZVDevice::SelectIDCard(unsigned char *) { return kFunctionNotImplemented; }
int ZVDevice::ReadBaseMsg(QByteArray &, QByteArray &) { return kFunctionNotImplemented; }
void ZVDevice::setAsyncRead(bool) {}
void ZVDevice::setVersion(const QString &text) { m_version = text; }

void registerPlatformMetaTypes()
{
    static const bool done = [] {
        qRegisterMetaType<ZVDevice *>("ZVDevice*");
        qRegisterMetaType<ZVDevice::DeviceType>("DeviceType");
        qRegisterMetaType<ZVDevice::DeviceType>("ZVDevice::DeviceType");
        qRegisterMetaType<SAMProtocal>("SAMProtocal");
        return true;
    }();
    (void)done;
}
