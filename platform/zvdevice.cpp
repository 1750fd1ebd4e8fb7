/*
 * Holds what reader devices have in common: the codes listened for, the texts learned about a
 * reader, and defaults for operations a device does not override. One mutex guards the list of
 * codes and another the texts and device type; no method here takes both. The base getters return
 * the last stored value without asking the reader.
 */
#include "platform/zvdevice.h"

ZVDevice::ZVDevice(QObject *parent) : QObject(parent)
{
    registerPlatformMetaTypes();
}

ZVDevice::~ZVDevice() = default;

void ZVDevice::listenFor(const QByteArray &code)
{
    QMutexLocker lock(&m_listenMutex);
    m_listened.append(code);
}

void ZVDevice::stopListening(const QByteArray &code)
{
    QMutexLocker lock(&m_listenMutex);
    // Removes a single entry, so two features listening for the same code each need their own
    // call; an unknown code changes nothing.
    m_listened.removeOne(code);
}

bool ZVDevice::isListenedFor(const QByteArray &frame) const
{
    QMutexLocker lock(&m_listenMutex);
    for (const QByteArray &code : m_listened) {
        if (frameCarries(frame, code))
            return true;
    }
    return false;
}

bool ZVDevice::frameCarries(const QByteArray &frame, const QByteArray &code)
{
    SAMProtocal p;
    // Bytes that do not decode match no code. Data 09 01 31 matches the code 09 01, but data 09
    // does not.
    return p.decode(frame) && p.data.startsWith(code);
}

bool ZVDevice::reopenDevice()
{
    // A device already closed goes straight to opening; the result is that of openDevice alone.
    if (isOpen())
        closeDevice();
    return openDevice();
}

bool ZVDevice::checkVersion() { return false; }
bool ZVDevice::checkphyID() { return false; }
QString ZVDevice::readICCID()
{
    QMutexLocker lock(&m_textMutex);
    return m_iccid;
}

QString ZVDevice::readIMSI()
{
    QMutexLocker lock(&m_textMutex);
    return m_imsi;
}

QString ZVDevice::sendApduList(const QString &) { return QString(); }
ZVDevice::DeviceType ZVDevice::deviceType()
{
    QMutexLocker lock(&m_textMutex);
    return m_deviceType;
}

void ZVDevice::setDeviceType(const DeviceType &type)
{
    QMutexLocker lock(&m_textMutex);
    m_deviceType = type;
}

QString ZVDevice::version()
{
    QMutexLocker lock(&m_textMutex);
    return m_version;
}

QString ZVDevice::phyID()
{
    QMutexLocker lock(&m_textMutex);
    return m_phyID;
}

QString ZVDevice::deviceName() { return QString(); }
int ZVDevice::StartFindIDCard(unsigned char *) { return kFunctionNotImplemented; }
int ZVDevice::SelectIDCard(unsigned char *) { return kFunctionNotImplemented; }
int ZVDevice::ReadBaseMsg(QByteArray &, QByteArray &) { return kFunctionNotImplemented; }
void ZVDevice::setAsyncRead(bool) {}
void ZVDevice::setVersion(const QString &text)
{
    QMutexLocker lock(&m_textMutex);
    m_version = text;
}

void ZVDevice::setPhyID(const QString &text)
{
    QMutexLocker lock(&m_textMutex);
    m_phyID = text;
}

void ZVDevice::setICCID(const QString &text)
{
    QMutexLocker lock(&m_textMutex);
    m_iccid = text;
}

void ZVDevice::setIMSI(const QString &text)
{
    QMutexLocker lock(&m_textMutex);
    m_imsi = text;
}

void registerPlatformMetaTypes()
{
    // The static's initializer runs once, even when several threads construct devices together.
    static const bool done = [] {
        qRegisterMetaType<ZVDevice *>("ZVDevice*");
        // Queued connections find a type by its written name, so both spellings are registered.
        qRegisterMetaType<ZVDevice::DeviceType>("DeviceType");
        qRegisterMetaType<ZVDevice::DeviceType>("ZVDevice::DeviceType");
        qRegisterMetaType<SAMProtocal>("SAMProtocal");
        return true;
    }();
    (void)done;
}
