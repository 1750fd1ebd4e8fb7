/*
 * Runs the card reader through function pointers into the vendor library, mapping the library's
 * success codes to 0 and passing its other results on. The constructor tries to bind the library;
 * openDevice then opens the port, checks the module and reads its id. It has to succeed before the
 * card steps, which hand currentPort to the library, and that is -1 until a port is open. Library
 * calls go through vendorCall, so an exception becomes a result code. The profile decides how
 * often opening and reading are repeated and what is logged.
 */
#include "carddata/sdtusbdriverdevice.h"

#include "carddata/vendorlibraries.h"
#include "platform/profile.h"

#include <QThread>
#include <QtDebug>

namespace {

constexpr int kVendorSuccess = 0x90;
// Only the card search succeeds with this value; the other calls use 0x90.
constexpr int kVendorCardFound = 0x9F;
// What an exception inside the library turns into, for the calls other than the card search:
// the port did not open, the data could not be exchanged.
constexpr int kPortFailed = 1;
constexpr int kTransferFailed = 3;

// Calls into the vendor library. An exception raised inside it is logged and becomes `failure`:
// it must not unwind through our callers (the reading job, an HTTP thread).
template <typename Call> int vendorCall(Call call, int failure, const char *what)
{
    // The values passed as `failure` are 1, 3 and 128. None equals 0, 0x90 or 0x9F, so a caught
    // exception cannot pass for success.
    try {
        return call();
    } catch (...) {
        qDebug("%s failed", what);
        return failure;
    }
}

} // namespace

SDTUSBDriverDevice::SDTUSBDriverDevice(int port, QObject *parent) : ZVDevice(parent)
{
    ifOpen = 0;
    // SDT_OpenPort is the first name either resolver binds, so its pointer tells whether a binding
    // took place, even one that stopped at a later name. The temporary path lives until the call
    // has returned.
    if (!sdtOpenPort.load() && !resolveSdtapiFromLibrary(sdtapiLibraryPath().constData()))
        qCritical("resolveSdtapiFromLibrary 加载sdtapi dll 失败");
    if (!sdtOpenPort.load() && !resolveSdtapiFromQrc())
        qCritical("resolveSdtapiFromQrc 加载sdtapi dll 失败");
    configuredPort = port;
    // Constructing opens nothing: -1 marks the port as closed until openDevice succeeds in opening
    // it.
    currentPort = -1;
}

bool SDTUSBDriverDevice::openDevice()
{
    const SdtOpenPortFn openPort = sdtOpenPort.load();
    const SdtGetSAMStatusFn samStatus = sdtGetSAMStatus.load();
    if (!samStatus || !openPort) {
        qWarning("opendevice no function");
        return false;
    }
    const Profile program = profile();
    // A good reader is opened and checked twice in a row; a module that is not ready the first
    // time gets 2000 ms. devsetup tries once.
    const int passes = program == Profile::Setup ? 1 : 2;
    // A good first pass does not end the loop: the second opens the port again, without closing
    // it, and repeats the check. A port that fails to open ends the attempt at once; only a failed
    // module check leads to closing, waiting and another pass.
    for (int pass = 0; pass < passes; ++pass) {
        const int opened = vendorCall([&] { return openPort(configuredPort); }, kPortFailed, "SDT_OpenPort");
        // Under the Service profile a good opening is logged with the same text, so a line showing
        // 144 (0x90) reports success.
        if (program == Profile::Service || opened != kVendorSuccess)
            qInfo().noquote() << "SDTUSBDriverDevice::openDevice sdtOpenPort error" << opened << ", try port "
                              << configuredPort;
        if (opened != kVendorSuccess)
            return false;
        // Set before the module check, and needed by GetSAMIDToStr below, which passes currentPort
        // to the library.
        currentPort = configuredPort;
        const int status = vendorCall([&] { return samStatus(configuredPort, ifOpen); }, kTransferFailed,
                                      "SDT_GetSAMStatus");
        if (status != kVendorSuccess) {
            qWarning().noquote() << "SDTUSBDriverDevice::openDevice sdtGetSAMStatus error" << status
                                 << ", try port " << configuredPort;
            closeDevice();
            if (pass == passes - 1)
                return false;
            QThread::msleep(2000);
        }
    }
    QByteArray samId;
    if (GetSAMIDToStr(samId) != 0) {
        qWarning("SDTUSBDriverDevice::openDevice GetSAMIDToStr error");
        closeDevice();
        return false;
    }
    setVersion(QStringLiteral("DA8001_%1").arg(QString::fromUtf8(samId)));
    qDebug().noquote() << version();
    return true;
}

bool SDTUSBDriverDevice::closeDevice()
{
    const SdtClosePortFn closePort = sdtClosePort.load();
    if (!closePort)
        return false;
    // The library's result is ignored: once the call has been made the port counts as closed.
    // configuredPort is used, so this also works when currentPort is already -1. Without the entry
    // point nothing changes and the answer is false.
    vendorCall([&] { return closePort(configuredPort); }, kPortFailed, "SDT_ClosePort");
    currentPort = -1;
    return true;
}

bool SDTUSBDriverDevice::sendAndRecvProtocal(ZVProtocal *, int)
{
    return false;
}

bool SDTUSBDriverDevice::recvProtocal(ZVProtocal *, int)
{
    return false;
}

bool SDTUSBDriverDevice::isOpen()
{
    return currentPort != -1 && currentPort == configuredPort;
}

int SDTUSBDriverDevice::GetSAMIDToStr(QByteArray &samId)
{
    const SdtGetSAMIDToStrFn getId = sdtGetSAMIDToStr.load();
    if (!getId)
        return kUnbound;
    qDebug("start CardReaderUSB::GetSAMIDToStr");
    // Zeroed so that an id shorter than the buffer is terminated even if the library writes no
    // NUL. `samId` changes only on success.
    char buffer[kSamIdBufferSize] = {};
    const int r = vendorCall([&] { return getId(currentPort, buffer, ifOpen); }, kTransferFailed,
                             "SDT_GetSAMIDToStr");
    if (r == kVendorSuccess) {
        // A library that fills the whole buffer leaves no NUL: the id ends with the buffer.
        samId = QByteArray(buffer, int(qstrnlen(buffer, sizeof buffer)));
        return 0;
    }
    qWarning().noquote() << "SDTUSBDriverDevice::GetSAMIDToStr sdtGetSAMIDToStr erorr " << r << " port "
                         << currentPort;
    return r;
}

int SDTUSBDriverDevice::StartFindIDCard(unsigned char *buffer)
{
    const SdtStartFindIDCardFn find = sdtStartFindIDCard.load();
    if (!find)
        return kUnbound;
    // The buffer goes to the library as it is, so the caller must provide as much room as the
    // library writes. An exception gives 128 here, not the 3 of the other card calls.
    const int r = vendorCall([&] { return find(currentPort, buffer, ifOpen); }, kSearchFailed,
                             "StartFindIDCard");
    if (profile() == Profile::Setup)
        qDebug() << "StartFindIDCard r " << r;
    return r == kVendorCardFound ? 0 : r;
}

int SDTUSBDriverDevice::SelectIDCard(unsigned char *buffer)
{
    const SdtSelectIDCardFn select = sdtSelectIDCard.load();
    if (!select)
        return kUnbound;
    const int r = vendorCall([&] { return select(currentPort, buffer, ifOpen); }, kTransferFailed,
                             "SelectIDCard");
    return r == kVendorSuccess ? 0 : r;
}

int SDTUSBDriverDevice::ReadBaseMsg(QByteArray &text, QByteArray &photo)
{
    if (!sdtReadBaseMsg.load())
        return kUnbound;
    const Profile program = profile();
    // cardhub tries the read five times in a row before it gives up.
    const int attempts = program == Profile::Service ? 5 : 1;
    // There is at least one attempt, so this starting 0 is never returned as a success.
    int r = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        r = readBaseMsgOnce(text, photo);
        // A length error ends the attempts like a success does; other failures are tried again
        // without a pause, and the result of the last attempt is returned.
        if (r == 0 || r == kLengthError)
            return r;
        if (program == Profile::Service)
            qWarning().noquote() << "sdtReadBaseMsg,errCount=" << attempt << ",res=" << r << ",port="
                                 << currentPort;
    }
    if (program != Profile::Setup)
        qInfo().noquote() << "SDTUSBDriverDevice::ReadBaseMsg,0,res=" << r;
    return r;
}

int SDTUSBDriverDevice::readBaseMsgOnce(QByteArray &text, QByteArray &photo)
{
    // Called without a null test, so the caller must have made sure that the function is bound, as
    // ReadBaseMsg does.
    const SdtReadBaseMsgFn read = sdtReadBaseMsg.load();
    unsigned char textBuffer[kTextBufferSize] = {};
    unsigned char photoBuffer[kPhotoBufferSize] = {};
    unsigned int textLength = 0;
    unsigned int photoLength = 0;
    const int r = vendorCall(
        [&] { return read(currentPort, textBuffer, &textLength, photoBuffer, &photoLength, ifOpen); },
        kTransferFailed, "ReadBaseMsg");
    if (r != kVendorSuccess)
        return r;
    // Lengths beyond the buffers would make us hand out bytes the library never wrote.
    if (textLength > sizeof textBuffer || photoLength > sizeof photoBuffer) {
        qWarning().noquote() << "SDTUSBDriverDevice::ReadBaseMsg length error, text" << textLength << "photo"
                             << photoLength;
        return kLengthError;
    }
    // Both lengths have passed by now, so a failure leaves both arguments untouched: 256 bytes of
    // text are accepted, 257 are refused together with the photo. The constructor copies the
    // bytes, which must outlive these stack buffers.
    text = QByteArray(reinterpret_cast<const char *>(textBuffer), int(textLength));
    photo = QByteArray(reinterpret_cast<const char *>(photoBuffer), int(photoLength));
    return 0;
}

void SDTUSBDriverDevice::sendCommand(QByteArray)
{
}
