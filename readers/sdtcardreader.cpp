/*
 * Runs a card read through the vendor library within one call and packs the outcome into reply
 * JSON. syncReadIDCard branches on the profile: the service path goes through serviceRead, which
 * syncReadCard shares, while the other path, desktopRead, leaves the device open and carries state
 * from call to call. Both paths fill the same textBlock and photoBlock members, which are cleared
 * before the card is read.
 */
#include "readers/sdtcardreader.h"

#include "carddata/sdtusbdriverdevice.h"
#include "platform/profile.h"

#include <QJsonObject>
#include <QtDebug>

namespace {

constexpr int kVendorPort = 1001;

} // namespace

SDTCardReader::SDTCardReader(ZVDevice *device, QObject *parent)
    : CardReader(device, parent), sdtDevice(device)
{
}

SDTCardReader::SDTCardReader(QObject *parent) : CardReader(parent) {}

// The length is halved because fromUtf16 counts 16-bit units: 256 bytes give 128 units, and an odd
// last byte is dropped.
QString SDTCardReader::blockText(const QByteArray &block)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(block.constData()), block.size() / 2);
}

int SDTCardReader::openDevice(const QString &)
{
    qDebug() << "SDTCardReader openDevice";
    // The device object is made once and kept even when opening fails, so a later call tries the
    // same object again.
    if (!device) {
        device = new SDTUSBDriverDevice(kVendorPort, this);
        sdtDevice = device;
    }
    return device->openDevice() ? Success : PortError;
}

int SDTCardReader::serviceRead(const char *tag, QJsonObject *reply)
{
    if (!sdtDevice)
        return PortError;
    if (sdtDevice->isOpen())
        sdtDevice->closeDevice();
    if (!sdtDevice->openDevice())
        qWarning() << "CardReaderUSB::ReadCard openDevice error=" << "false";
    // Only the card read decides: a failed search or selection is logged and the read tried.
    unsigned char scratch[16] = {};
    int r = sdtDevice->StartFindIDCard(scratch);
    if (r != 0)
        qWarning().noquote() << tag << "StartFindIDCard error" << r << "continue read " << continueRead;
    r = sdtDevice->SelectIDCard(scratch);
    if (r != 0)
        qWarning().noquote() << tag << "SelectIDCard error" << r << "continue read " << continueRead;
    // Cleared first, so that a failed read cannot leave the previous card's blocks in the members.
    textBlock.clear();
    photoBlock.clear();
    r = sdtDevice->ReadBaseMsg(textBlock, photoBlock);
    if (r == 0) {
        reply->insert(QStringLiteral("wzInfo"), blockText(textBlock));
        reply->insert(QStringLiteral("zpWlt"), QString::fromLatin1(photoBlock.toBase64()));
    }
    sdtDevice->closeDevice();
    return r;
}

QString SDTCardReader::syncReadIDCard(QString param)
{
    QVariantMap map;
    if (profile() != Profile::Service) {
        qDebug().noquote() << "CardReaderUSB::ReadIDCard start" << maskedParam(param);
        if (paramMap(param, &map))
            setParam(map);
        return desktopRead();
    }
    qInfo().noquote() << "CardReaderUSB::ReadIDCard start" << maskedParam(param);
    if (paramMap(param, &map))
        setParam(map);
    // wzInfo and zpWlt are present only when the card read returned 0; result and errorMsg are
    // added either way.
    QJsonObject reply;
    const int r = serviceRead("CardReaderUSB::ReadIDCard", &reply);
    qInfo() << "SDTCardReader::syncReadIDCard end " << r;
    reply.insert(QStringLiteral("result"), r);
    reply.insert(QStringLiteral("errorMsg"), errorText(r));
    return replyText(reply);
}

QString SDTCardReader::syncReadCard()
{
    // The older reply form: no result; the card data alone tells a read that succeeded.
    qInfo() << "CardReaderUSB::ReadCard start";
    QJsonObject reply;
    reply.insert(QStringLiteral("status"), QStringLiteral("1"));
    reply.insert(QStringLiteral("verderId"), QStringLiteral("1"));
    const int r = serviceRead("CardReaderUSB::ReadCard", &reply);
    qInfo() << "SDTCardReader::syncReadCard end " << r;
    return replyText(reply);
}

// Reports a card once while it stays on the reader. From cardState 0, a good read goes to 3, then
// to 1, and answers success; the next read finds state 1 and the same text, and answers
// FindCardError. A failed search or a different text makes the card count as new again.
QString SDTCardReader::desktopRead()
{
    if (!device)
        return resultReply(PortError);
    unsigned char scratch[16] = {};
    int r = device->StartFindIDCard(scratch);
    if (r != 0) {
        cardState = 0;
        qWarning() << "CardReaderUSB::ReadIDCard StartFindIDCard error" << r << "continue read " << continueRead;
        if (continueRead == 0)
            return resultReply(r);
    }
    // The start time moves only after a good read, so the time logged below includes the failed
    // reads before this one.
    if (lastReadOk == 1 || lastReadOk == 2)
        readStartTime = QTime::currentTime();
    if (cardState == 0 || cardState == 2)
        cardState = 3;
    r = device->SelectIDCard(scratch);
    if (r != 0) {
        qWarning() << "CardReaderUSB::ReadIDCard SelectIDCard error" << r << "continue read " << continueRead;
        if (continueRead == 0)
            return resultReply(r);
    }
    qDebug().noquote() << QStringLiteral("选卡后, 用时%1ms").arg(readStartTime.msecsTo(QTime::currentTime()));
    QJsonObject reply;
    textBlock.clear();
    photoBlock.clear();
    r = device->ReadBaseMsg(textBlock, photoBlock);
    if (r == 0) {
        const QString text = blockText(textBlock);
        if (text != lastCardText)
            cardState = 3;
        lastCardText = text;
        reply.insert(QStringLiteral("wzInfo"), text);
        reply.insert(QStringLiteral("zpWlt"), QString::fromLatin1(photoBlock.toBase64()));
    }
    qInfo() << "SDTCardReader::syncReadIDCard end " << r;
    // Set before r can turn into FindCardError, so rereading an unchanged card still counts as a
    // good read.
    lastReadOk = r == 0 ? 1 : 0;
    if (r == 0) {
        if (cardState == 3)
            cardState = 1;
        else
            r = FindCardError;
    }
    reply.insert(QStringLiteral("result"), r);
    reply.insert(QStringLiteral("errorMsg"), errorText(r));
    return replyText(reply);
}
