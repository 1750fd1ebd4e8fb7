/*
 * Lends one reader with its SAM to one remote client at a time. What the reader delivers enters at
 * HandleLocalCommand, where a pending local query takes it first, then the local user if no client
 * is bound, then the client's dialogue. What the client sends enters at onRecvRemoteData and
 * setPreread. m_localQuery tells which query is pending and m_dialogue where the card read stands.
 * A binding starts in setRemoteClient and ends in release, which clears the dialogue and, when the
 * reader becomes free, asks it for its status.
 */
#include "service/samshare/samvdevice.h"

#include "platform/logsetup.h"
#include "platform/zvdevice.h"
#include "service/samshare/remoteclient.h"
#include "service/samshare/samframes.h"

#include <QtDebug>
#include <QtEndian>

using samshare::hexOf;
using samshare::SamFrame;

namespace {

QByteArray moduleFrame(const QByteArray &data)
{
    SAMProtocal p;
    p.kind = SAMProtocal::Module;
    p.data = data;
    return p.encode();
}

const QByteArray kStatusQuery = QByteArray("\x11\xFF", 2);
const QByteArray kSamNumberQuery = QByteArray("\x12\xFF", 2);
const QByteArray kDeviceTypeQuery = QByteArray("\x09\x01", 2);
const QByteArray kNoReaderAnswer = QByteArray("\x00\x00\x69", 3);
const char kDataErrorResult[] = "aaaaaa9669000400004440";

// A good answer of a local query: a module frame whose third status byte is 0x90.
bool isGoodAnswer(const SamFrame &frame)
{
    return frame.isModule() && frame.data.size() >= 3 && quint8(frame.data.at(2)) == 0x90;
}

}  // namespace

SAMVDevice::SAMVDevice(ZVDevice *reader, int bindMaxTime, QObject *parent)
    : QObject(parent), m_reader(reader), m_bindMaxTime(bindMaxTime)
{
    if (reader) {
        connect(reader, &ZVDevice::receiveCommand, this, &SAMVDevice::HandleLocalCommand);
        connect(reader, &ZVDevice::deviceClosed, this, &SAMVDevice::onDeviceClosed);
        connect(reader, &ZVDevice::receiveDataError, this, &SAMVDevice::onDeviceDataError);
    }
    m_bindTimer.setSingleShot(true);
    m_bindTimer.setInterval(bindMaxTime);
    connect(&m_bindTimer, &QTimer::timeout, this, &SAMVDevice::onRemoteTimeout);
    m_localTimer.setSingleShot(true);
    m_localTimer.setInterval(kLocalQueryMs);
    connect(&m_localTimer, &QTimer::timeout, this, &SAMVDevice::onLocalReadTimeout);
}

SAMVDevice::~SAMVDevice()
{
    // Nothing is written on the way out: the reader may be gone already.
    release(false);
    qDebug("descructed SAMVDevice ");
}

ZVDevice *SAMVDevice::device() const
{
    return m_reader.data();
}

// Opens a closed reader on demand. True means that the frame was handed over, not that the SAM
// answered.
bool SAMVDevice::writeToReader(const QByteArray &frame)
{
    ZVDevice *reader = m_reader.data();
    if (!reader)
        return false;
    if (!reader->isOpen() && !reader->openDevice()) {
        qWarning().noquote() << reader->deviceName() << "cannot be opened, frame not written";
        return false;
    }
    qDebug().noquote() << "SAMVDevice write" << personalHex(frame, 10);
    reader->sendCommand(frame);
    return true;
}

// The code is the first byte of the query: 17 for 0x11, 18 for 0x12, 9 for 0x09. 0 means that none
// is pending, -1 that the last one timed out.
void SAMVDevice::setLocalRead(int code)
{
    qDebug() << "set read local" << code << " last local" << m_localQuery;
    if (code != 0)
        m_localTimer.start();
    else
        m_localTimer.stop();
    m_localQuery = code;
}

// Leaves -1 instead of 0: HandleLocalCommand then swallows a late answer, isFree stays false, and
// ReadSamNumber and ReadDeviceType refuse to start. CheckStatus accepts -1 and so is the way out.
void SAMVDevice::onLocalReadTimeout()
{
    qWarning() << "read time out " << m_localQuery;
    m_localQuery = -1;
}

void SAMVDevice::setState(SAMState state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit samStateChanged(state);
}

// Returns 0 when the query was sent, -1 while another one is pending, and -2 without a reader that
// can be opened. 0 only means asked; the answer arrives in HandleLocalCommand.
int SAMVDevice::CheckStatus()
{
    if (m_localQuery != 0 && m_localQuery != -1) {
        qWarning() << "CheckStatus has another loacl read " << m_localQuery;
        return -1;
    }
    ZVDevice *reader = m_reader.data();
    if (!reader || (!reader->isOpen() && !reader->openDevice()))
        return -2;
    // Set before the write, so that an answer that comes at once already finds its query.
    setLocalRead(17);
    writeToReader(moduleFrame(kStatusQuery));
    setState(Ready);
    return 0;
}

void SAMVDevice::ReadSamNumber()
{
    if (m_localQuery != 0) {
        qWarning() << "has another loacl read " << m_localQuery;
        return;
    }
    // Cleared first, so isFree stays false until a number was read again, also when the query
    // fails.
    m_samvNum = 0;
    m_samvStr.clear();
    setLocalRead(18);
    // Nothing was sent, so the query is withdrawn instead of blocking others until the timeout.
    if (!writeToReader(moduleFrame(kSamNumberQuery)))
        setLocalRead(0);
}

void SAMVDevice::ReadDeviceType()
{
    if (m_localQuery != 0) {
        qWarning() << "has another loacl read " << m_localQuery;
        return;
    }
    setLocalRead(9);
    if (!writeToReader(moduleFrame(kDeviceTypeQuery)))
        setLocalRead(0);
}

bool SAMVDevice::isBoundClient(const QString &token) const
{
    return m_client && m_client->clientToken() == token;
}

bool SAMVDevice::isFree() const
{
    return m_localQuery == 0 && !m_client && m_samvNum != 0;
}

QString SAMVDevice::peerName() const
{
    if (m_client)
        return m_client->userName();
    if (m_state <= 0)
        return QStringLiteral("NoInit %1!").arg(int(m_state));
    if (m_localQuery != 0)
        return QStringLiteral("Checking %1!").arg(m_localQuery);
    return QString();
}

bool SAMVDevice::takeSamNumber(const QByteArray &data)
{
    // Three status bytes, then 16 id bytes: 16, 16, 32, 32 and 32 bits, little-endian.
    if (data.size() < 3 + 16)
        return false;
    const uchar *p = reinterpret_cast<const uchar *>(data.constData()) + 3;
    const quint16 a = qFromLittleEndian<quint16>(p);
    const quint16 b = qFromLittleEndian<quint16>(p + 2);
    const quint32 c = qFromLittleEndian<quint32>(p + 4);
    const quint32 d = qFromLittleEndian<quint32>(p + 8);
    const quint32 e = qFromLittleEndian<quint32>(p + 12);
    // For example 5, 3, 20230101, 123 and 4567 give 05-03-20230101-0000000123-0000004567, and 4567
    // alone becomes the SAM number.
    m_samvStr = QStringLiteral("%1-%2-%3-%4-%5")
                    .arg(a, 2, 10, QLatin1Char('0'))
                    .arg(b, 2, 10, QLatin1Char('0'))
                    .arg(c)
                    .arg(d, 10, 10, QLatin1Char('0'))
                    .arg(e, 10, 10, QLatin1Char('0'));
    m_samvNum = e;
    return true;
}

void SAMVDevice::HandleLocalCommand(const QByteArray &bytes)
{
    qDebug().noquote() << "HandleLocalCommand," << personalHex(bytes, 10);
    SamFrame frame;
    const bool decoded = samshare::parseFrame(bytes, &frame);
    switch (m_localQuery) {
    case 17:
        // Ended before the answer is judged, since ReadSamNumber refuses to start while a query is
        // pending.
        setLocalRead(0);
        if (decoded && isGoodAnswer(frame)) {
            setState(UNBIND);
            // A SAM number lost earlier (the reader was closed under its query) is asked again.
            if (m_samvNum == 0)
                ReadSamNumber();
        } else {
            qWarning().noquote() << "read check status error " << personalHex(bytes, 10);
        }
        return;
    case 18:
        setLocalRead(0);
        if (decoded && isGoodAnswer(frame) && takeSamNumber(frame.data)) {
            qInfo().noquote() << (m_reader ? m_reader->deviceName() : QString()) << "read samv num "
                              << m_samvNum << " str " << m_samvStr;
            setState(UNBIND);
        } else {
            qWarning().noquote() << "read sam number error " << personalHex(bytes, 10);
        }
        return;
    case 9:
        if (!decoded || frame.data.size() < 3) {
            qWarning().noquote() << "read device type error! " << personalHex(bytes, 10);
            return;
        }
        m_version = QString::fromLatin1(frame.data.mid(3));
        qInfo().noquote() << "device type " << m_version;
        setLocalRead(0);
        ReadSamNumber();
        return;
    // The late answer to a query that timed out must not be taken for card data.
    case -1:
        return;
    default:
        break;
    }
    if (!m_client) {
        // Passed on as received, whether it could be decoded or not.
        emit localCardData(bytes);
        return;
    }
    if (!decoded) {
        qWarning().noquote() << " decode samv command error! " << bytes.size() << "bytes";
        return;
    }
    if (frame.isCardChannel()) {
        QByteArray answer;
        switch (m_dialogue.fromSam(frame, &answer)) {
        case samshare::CardDialogue::Step::Answer:
            writeToReader(answer);
            return;
        case samshare::CardDialogue::Step::Forward:
            sendToRemote(frame.bytes);
            return;
        case samshare::CardDialogue::Step::Repeat:
            return;
        }
        return;
    }
    if (!m_waiting) {
        m_pendingResult.append(frame.bytes);
        onReadCardResult();
    }
}

void SAMVDevice::onRecvRemoteData(const QByteArray &bytes)
{
    qDebug().noquote() << "remote client - " << m_dialogue.phase() << personalHex(bytes, 10);
    // Comes first because a read command further down clears m_pendingResult, and a result still
    // held for a sync client would be lost.
    sendUnsentData();
    if (!m_reader) {
        qWarning("no usb device is avaliable");
        sendToRemote(moduleFrame(kNoReaderAnswer));
        return;
    }
    SamFrame frame;
    if (!samshare::parseFrame(bytes, &frame)) {
        qWarning("decode reader command error!");
        return;
    }
    bool readStarted = false;
    const bool write = m_dialogue.fromBorrower(frame, &readStarted);
    if (readStarted) {
        // A new read may report a data error again, and the result of the read before is out of
        // date.
        m_dataErrorReported = false;
        m_pendingResult.clear();
    }
    // Marks the first accepted module frame after binding; later ones no longer find BINDED.
    if (frame.isModule() && write && m_state == BINDED)
        setState(FIRSTREAD);
    if (write)
        writeToReader(frame.bytes);
}

void SAMVDevice::setPreread(const QVariantMap &map)
{
    m_dialogue.addPreread(map);
    // Key "3" announces the values for a new read: an older result is dropped, and nothing is
    // written until the SAM asks.
    if (map.contains(QStringLiteral("3"))) {
        m_pendingResult.clear();
        return;
    }
    sendUnsentData();
    if (!map.contains(QString::number(m_dialogue.phase())))
        return;
    const QByteArray due = m_dialogue.prereadDueNow();
    if (!due.isEmpty()) {
        qDebug().noquote() << "write preread date when arrived " << m_dialogue.phase() << personalHex(due, 10);
        writeToReader(due);
    }
}

void SAMVDevice::onReadCardResult()
{
    m_dialogue.removePreread({"3", "4", "5", "6"});
    // The status is the third data byte. Behind 5 bytes of prefix and 2 of length it lies at index
    // 9, so at least 10 bytes are needed; in kDataErrorResult it is 0x44.
    if (m_pendingResult.size() < 10) {
        qWarning() << "read result without status bytes, dropped";
        return;
    }
    const int status = quint8(m_pendingResult.at(9));
    const QString text = QStringLiteral("0x%1").arg(status, 0, 16);
    qInfo().noquote() << "read result " << text << " count " << m_dialogue.phase();
    m_statistics.insert(text, m_statistics.value(text).toInt() + 1);
    RemoteClient *client = m_client.data();
    if (!client)
        return;
    // An encrypted client gets a READ_RESULT and is let go on 0x90; that call deletes it, so the
    // local pointer must not be used afterwards. Another client gets the bytes as a peer message
    // and stays bound.
    if (client->isEncrypted()) {
        client->send_READ_RESULT(m_pendingResult, 0);
        if (status == 0x90)
            setRemoteClient(nullptr);
    } else {
        sendToRemote(m_pendingResult);
    }
}

void SAMVDevice::onDeviceDataError()
{
    // One report per read; onRecvRemoteData allows the next one when a read starts.
    if (m_dataErrorReported)
        return;
    qWarning() << "SAMVDevice::onDeviceDataError recvErrorSendCommand" << kDataErrorResult;
    m_pendingResult = QByteArray::fromHex(kDataErrorResult);
    m_dataErrorReported = true;
    // The result is looked at when the timer fires. A read command in between clears
    // m_pendingResult, which is then too short and is dropped.
    QTimer::singleShot(kDataErrorDelayMs, this, &SAMVDevice::onReadCardResult);
}

void SAMVDevice::sendToRemote(const QByteArray &frames)
{
    m_waiting = false;
    if (!m_client) {
        qWarning("remote client not init");
        return;
    }
    m_client->sendCommandToRemote(frames, m_samvNum);
}

void SAMVDevice::sendUnsentData()
{
    if (!m_client || !m_client->isSyncClient())
        return;
    m_waiting = true;
    if (!m_pendingResult.isEmpty()) {
        qDebug().noquote() << "has unsend data ,send it " << personalHex(m_pendingResult, 10);
        sendToRemote(m_pendingResult);
        m_pendingResult.clear();
    }
}

// Takes over the client: release deletes it later, so the caller must not.
void SAMVDevice::setRemoteClient(RemoteClient *client)
{
    if (!client) {
        release(true);
        return;
    }
    // No status check here, since the reader goes straight to the next client. Passing the bound
    // client again keeps it but restarts its dialogue and its time.
    if (m_client && m_client != client)
        release(false);
    m_client = client;
    client->setSamvNum(m_samvNum);
    setState(BINDED);
    qInfo().noquote() << "setRemoteClient client binded, preread clear. client token "
                      << maskSecret(client->clientToken());
    m_statistics.insert(QStringLiteral("bindCount"), m_statistics.value(QStringLiteral("bindCount")).toInt() + 1);
    m_dialogue.reset();
    m_pendingResult.clear();
    m_waiting = false;
    // Limits the whole binding; frames passing through do not extend it.
    m_bindTimer.start(m_bindMaxTime);
}

void SAMVDevice::release(bool checkAfterwards)
{
    if (RemoteClient *client = m_client.data()) {
        qInfo().noquote() << "setRemoteClient with null, token " << maskSecret(client->clientToken());
        // Cleared before the delete, so that code reached while the client is destroyed finds none
        // bound.
        m_client = nullptr;
        delete client;
    }
    m_bindTimer.stop();
    m_dialogue.reset();
    m_pendingResult.clear();
    m_waiting = false;
    if (!checkAfterwards)
        return;
    // CheckStatus then sets Ready until a good answer brings UNBIND back; if it cannot ask, UNBIND
    // stays.
    setState(UNBIND);
    CheckStatus();
}

void SAMVDevice::onRemoteTimeout()
{
    qWarning(" remote read card timeout");
    setRemoteClient(nullptr);
}

// The client is not released here; its next accepted frame makes writeToReader try to open the
// reader again.
void SAMVDevice::onDeviceClosed()
{
    setState(RS_ERROR);
    emit deviceClosed();
}
