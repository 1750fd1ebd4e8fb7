/*
 * Reads and writes SIM cards for HTTP paths and one reader command, and passes clients' own APDUs
 * to a card. Each step asks the Bluetooth hook first: with a device there, that reader does the
 * work, otherwise PC/SC does. The usual path is to list the readers, connect, transmit, disconnect
 * and build a reply, while the final IMSI and SMSC writes go to the current reader device as
 * commands of its own. The PC/SC context, handle and protocol are shared state, which servePath
 * and readIccidCommand guard by holding m_mutex for the whole request; the helpers do not lock.
 * Listing comes before connecting, because it creates the context.
 */
#include "service/features/smartcard.h"

#include "platform/logsetup.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "readers/cardreader.h"

#include <QDebug>
#include <QJsonDocument>

#include <cctype>

namespace {

const QByteArray kOriginHeader = "Access-Control-Allow-Origin";

// Turns APDU text into bytes, skipping everything that is not a hex digit up to the first NUL: "A0
// A4 00" becomes the three bytes A0 A4 00. With an odd number of digits the first one forms a byte
// alone, so "ABC" gives 0A BC.
QByteArray decodeApdu(const QByteArray &text)
{
    QByteArray hex;
    for (char c : text) {
        if (c == '\0')
            break;
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.append(c);
    }
    return QByteArray::fromHex(hex);
}

// SIM files hold numbers with the two digits of each byte exchanged. Swapping twice restores the
// text, so the same function serves reading and writing. "1234" becomes "2143"; the last character
// of an odd-length text stays where it is.
QString swapPairs(QString text)
{
    for (int i = 0; i + 1 < text.size(); i += 2) {
        const QChar first = text.at(i);
        text[i] = text.at(i + 1);
        text[i + 1] = first;
    }
    return text;
}

// The status words (SW1 SW2) that end a GSM command that was done: 90 00; 91 XX, done, and the
// SIM's toolkit has a command of XX bytes waiting (SIMs with a toolkit say so routinely); 92 0X,
// done after X internal retries. Every other word, and an answer without one, is a refusal.
bool gsmCommandDone(const QByteArray &statusWord)
{
    if (statusWord.size() != 2)
        return false;
    const quint8 sw1 = quint8(statusWord.at(0));
    const quint8 sw2 = quint8(statusWord.at(1));
    // The mask on SW2 lets 92 00 to 92 0F pass and refuses a word such as 92 40.
    return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x91 || (sw1 == 0x92 && (sw2 & 0xF0) == 0x00);
}

// Accepts ASCII digits alone, unlike QChar::isDigit, which takes digits of other scripts too. An
// empty text passes, so callers check the length as well.
bool allDigits(const QString &text)
{
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

void fullHeaders(SmartCardSession::HttpAnswer &a)
{
    using Header = QPair<QByteArray, QByteArray>;
    a.headers.append(Header(kOriginHeader, "*"));
    a.headers.append(Header("Access-Control-Allow-Credentials", "true"));
    a.headers.append(Header("Access-Control-Allow-Methods", "*"));
}

void originHeader(SmartCardSession::HttpAnswer &a) { a.headers.append(QPair<QByteArray, QByteArray>(kOriginHeader, "*")); }

void setStatus(SmartCardSession::HttpAnswer &a, int status, const QByteArray &reason)
{
    a.status = status;
    a.reason = reason;
}

// The reply shape of the read, write and SendVqApdu paths; the listing and /api/device paths use
// err_code and err_msg instead.
QJsonObject resultObject(int result, const QString &message)
{
    return QJsonObject{{"result", result}, {"errorMsg", message}};
}

} // namespace

// Builds the 9-byte IMSI file content as 18 hex digits. 15 digits get "809" in front, 18 are taken
// as already prefixed, and anything else gives a null string. So 460001234567890 becomes
// 809460001234567890 and, swapped, 084906002143658709: a length byte 08, then the number.
QString formatImsiForSim(const QString &imsi)
{
    QString text = imsi;
    if (text.size() == 15 && allDigits(text))
        text.prepend(QLatin1String("809"));
    else if (text.size() != 18 || !allDigits(text))
        return QString();
    return swapPairs(text);
}

SmartCardSession::SmartCardSession(DeviceHook bluetoothDevice, DeviceHook currentDevice)
    : m_bluetooth(std::move(bluetoothDevice)), m_current(std::move(currentDevice))
{
}

// The card is let go before the context its handle belongs to. SCARD_LEAVE_CARD ends the
// connection without resetting the card.
SmartCardSession::~SmartCardSession()
{
    if (m_connected)
        SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
    if (m_hasContext)
        SCardReleaseContext(m_context);
}

// The hook is asked anew on each call, so the transport is chosen per step and not per session.
// The shared pointer keeps the device alive while the caller uses it.
QSharedPointer<ZVDevice> SmartCardSession::bluetooth() const
{
    return m_bluetooth ? m_bluetooth() : QSharedPointer<ZVDevice>();
}

// Returns the reader names joined by ";", or an empty string when there is no context or no
// reader. With a Bluetooth device its version text is the whole list. On the PC/SC way the new
// context stays open for the connectCard that follows.
QString SmartCardSession::listCardReaders()
{
    if (const auto ble = bluetooth())
        return ble->version();
    // A listing starts a new context: the previous one is released first, as pcscd keeps every
    // context a client leaves behind.
    if (m_hasContext) {
        SCardReleaseContext(m_context);
        m_hasContext = false;
    }
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS)
        qInfo() << "SCardEstablishContext  error";
    else
        m_hasContext = true;
    if (!m_hasContext)
        return QString();
    // With SCARD_AUTOALLOCATE the library allocates the buffer and writes its address to `names`,
    // hence the cast; it has to be given back with SCardFreeMemory.
    LPSTR names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    QStringList list;
    const LONG rc = SCardListReaders(m_context, nullptr, reinterpret_cast<LPSTR>(&names), &length);
    if (rc == SCARD_S_SUCCESS && names) {
        // The names lie one after another, each ended by a NUL, with an empty name closing the
        // list: "A\0B\0\0" yields "A;B". Stepping by qstrlen + 1 lands on the next name.
        for (const char *p = names; *p && list.size() < kMaxListedCardReaders && p < names + length; p += qstrlen(p) + 1)
            list.append(QString::fromUtf8(p));
    }
    if (names)
        SCardFreeMemory(m_context, names);
    return list.join(QLatin1Char(';'));
}

// Over Bluetooth the reader name is ignored and the reader is told to connect with 08 02. PC/SC
// needs the context made by listCardReaders; on success m_handle and m_protocol are set for the
// transmissions that follow.
bool SmartCardSession::connectCard(const QString &readerName)
{
    if (const auto ble = bluetooth()) {
        if (!ble->isOpen() && !ble->openDevice())
            return false;
        SAMProtocal p;
        p.data = QByteArray("\x08\x02", 2);
        return ble->sendAndRecvProtocal(&p, 2000);
    }
    // The old handle is closed first, since SCardConnect overwrites m_handle and it could not be
    // closed afterwards.
    if (m_connected) {
        SCardDisconnect(m_handle, SCARD_LEAVE_CARD);
        m_connected = false;
    }
    const QByteArray name = readerName.toUtf8();
    const DWORD preferred = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    // Connects once just to disconnect with a reset, so that the session begins on a freshly reset
    // card, without a file selection or a verified PIN left from earlier use. If this first
    // attempt fails, the second is still made, and its result decides.
    if (SCardConnect(m_context, name.constData(), SCARD_SHARE_SHARED, preferred, &m_handle, &m_protocol) == SCARD_S_SUCCESS)
        SCardDisconnect(m_handle, SCARD_RESET_CARD);
    const LONG rc = SCardConnect(m_context, name.constData(), SCARD_SHARE_SHARED, preferred, &m_handle, &m_protocol);
    qInfo().noquote() << "SCardConnect:" << rc;
    if (rc != SCARD_S_SUCCESS)
        return false;
    m_connected = true;
    return true;
}

// Takes the part before the first ";" of the listing. An empty list gives an empty name, which is
// still handed to connectCard: a Bluetooth connection does not need one.
bool SmartCardSession::connectFirstCardReader()
{
    const QString first = listCardReaders().split(QLatin1Char(';')).value(0);
    qInfo().noquote() << "devlist:" << first;
    m_readerName = first;
    return connectCard(first);
}

// Sends one APDU given as hex text and returns the raw answer, status word included. *result tells
// the failures apart: -1 for a command refused here, otherwise the PC/SC return code.
bool SmartCardSession::pcscTransmit(const QByteArray &apduText, QByteArray &answer, long *result)
{
    const QByteArray apdu = decodeApdu(apduText);
    const SCARD_IO_REQUEST *pci = nullptr;
    // The protocol header has to match the protocol agreed in SCardConnect. Any other value leaves
    // pci null and is refused below.
    if (m_protocol == SCARD_PROTOCOL_T1)
        pci = SCARD_PCI_T1;
    else if (m_protocol == SCARD_PROTOCOL_T0)
        pci = SCARD_PCI_T0;
    // Fewer than the four header bytes (CLA INS P1 P2) is no command at all: sent as it is, it
    // can leave the reader driver waiting for ever inside SCardTransmit, with the session's lock
    // held. It fails like a refused transmission instead.
    if (!pci || apdu.size() < kMinApduBytes || apdu.size() > kMaxApduBytes) {
        *result = -1;
        return false;
    }
    unsigned char buffer[kSmartCardAnswerBytes] = {};
    DWORD length = sizeof buffer;
    const LONG rc = SCardTransmit(m_handle, pci, reinterpret_cast<const unsigned char *>(apdu.constData()), DWORD(apdu.size()),
                                  nullptr, buffer, &length);
    *result = rc;
    qDebug().noquote() << "transmit,apdu=" << apduForLog(apdu) << ",protocol=" << m_protocol << ",res=" << rc;
    if (rc != SCARD_S_SUCCESS)
        return false;
    answer = QByteArray(reinterpret_cast<const char *>(buffer), int(qMin<DWORD>(length, sizeof buffer)));
    return true;
}

// The answer's form depends on the transport: text from the Bluetooth reader, raw bytes from
// PC/SC. "fail" means that the command was not sent, for want of a protocol or because of its
// length; an empty answer means that SCardTransmit failed. Callers test for both.
QByteArray SmartCardSession::transmitApdu(const QByteArray &apdu)
{
    if (const auto ble = bluetooth())
        return ble->sendApduList(QString::fromLatin1(apdu.left(apdu.indexOf('\0') < 0 ? apdu.size() : apdu.indexOf('\0'))))
            .toLocal8Bit();
    if (m_protocol != SCARD_PROTOCOL_T0 && m_protocol != SCARD_PROTOCOL_T1)
        return QByteArray("fail");
    QByteArray answer;
    long rc = 0;
    if (!pcscTransmit(apdu, answer, &rc))
        return rc == -1 ? QByteArray("fail") : QByteArray();
    return answer;
}

// Bluetooth takes the comma-separated list in one go. On PC/SC the APDUs run in order, the first
// failure ends the list with "fail", and the last answer alone is returned as hex:
// "A0A40000023F00,A0B000000A" gives what the second command read. An empty part, as after a
// trailing comma, is too short for an APDU and so fails the list.
QString SmartCardSession::transmitApduList(const QString &list)
{
    if (const auto ble = bluetooth()) {
        if (!ble->isOpen() && !ble->openDevice())
            return QString();
        return ble->sendApduList(list);
    }
    QByteArray kept;
    for (const QByteArray &part : list.toLocal8Bit().split(',')) {
        const QByteArray answer = transmitApdu(part);
        if (answer.isEmpty() || answer == "fail")
            return QStringLiteral("fail");
        kept = answer;
    }
    return QString::fromLatin1(kept.toHex());
}

// Gives the answer as text on both transports, unlike transmitApdu. True means that the exchange
// took place, not that the card agreed: over PC/SC an answer such as 6A82 counts as success here,
// so callers look at the status word themselves.
bool SmartCardSession::TransmitDataRes(const QByteArray &apdu, QByteArray &answer)
{
    if (const auto ble = bluetooth()) {
        // Text after a NUL is cut off here, as decodeApdu does on the PC/SC way.
        const int end = apdu.indexOf('\0');
        answer = ble->sendApduList(QString::fromLatin1(end < 0 ? apdu : apdu.left(end))).toLocal8Bit();
        return answer.toLower() != "fail";
    }
    if (m_protocol != SCARD_PROTOCOL_T0 && m_protocol != SCARD_PROTOCOL_T1)
        return false;
    QByteArray raw;
    long rc = 0;
    if (!pcscTransmit(apdu, raw, &rc)) {
        qInfo().noquote() << "TransmitDataRes,res=" << rc << ",cmd=" << apduForLog(decodeApdu(apdu));
        return false;
    }
    answer = raw.toHex();
    qDebug().noquote() << "TransmitDataRes,res=" << 0 << ",cmd=" << apduForLog(decodeApdu(apdu)) << ",resCmd=" << personal(answer);
    return true;
}

bool SmartCardSession::runApduStep(const QByteArray &apdu, const QByteArray &expected)
{
    Q_UNUSED(expected)
    QByteArray answer;
    return TransmitDataRes(apdu, answer);
}

// Runs the steps in order, as later commands act on the file that earlier ones selected, and stops
// at the first that fails. In each step the APDU stands before the comma.
bool SmartCardSession::runApduSteps(const QStringList &steps)
{
    for (const QString &step : steps) {
        const QStringList parts = step.split(QLatin1Char(','));
        if (!runApduStep(parts.value(0).toLatin1(), parts.value(1).toLatin1()))
            return false;
    }
    return true;
}

// Sends card data as a command of the current reader device, not as an APDU: the head is 08 63 for
// mode 1, which writeSMSC uses, and 08 62 otherwise, as for writeIMSI. The result of openDevice is
// not looked at; the exchange after it decides.
bool SmartCardSession::TransmitCardResHid(const QByteArray &hexData, int mode)
{
    const QSharedPointer<ZVDevice> device = m_current ? m_current() : QSharedPointer<ZVDevice>();
    if (!device)
        return false;
    SAMProtocal p;
    p.data = (mode == 1 ? QByteArray("\x08\x63", 2) : QByteArray("\x08\x62", 2)) + QByteArray::fromHex(hexData);
    qDebug().noquote() << "ReaderServer::TransmitCardResHid data=" << personalHex(p.data, 2);
    device->openDevice();
    if (!device->sendAndRecvProtocal(&p, 2000))
        return false;
    // The maker's main reader stays open: the device controller keeps it so.
    if (device->productId() != 0x5752)
        device->closeDevice();
    return true;
}

// May be called when nothing is open, for instance after a failed connect, where it still releases
// the context that the listing made. PC/SC resets the card here, so selections and PIN checks end
// with the session. A later connectCard needs a new listing first.
void SmartCardSession::disconnectCard()
{
    if (const auto ble = bluetooth()) {
        if (!ble->isOpen() && !ble->openDevice())
            return;
        SAMProtocal p;
        p.data = QByteArray("\x08\x04", 2);
        ble->sendAndRecvProtocal(&p, 2000);
        ble->closeDevice();
        return;
    }
    if (m_connected)
        SCardDisconnect(m_handle, SCARD_RESET_CARD);
    m_connected = false;
    if (m_hasContext) {
        SCardReleaseContext(m_context);
        m_hasContext = false;
    }
}

// Sends the APDUs in order and takes the file's content from the last answer; the earlier ones
// just have to be transmitted. An empty result stands for every failure. `dataBytes` has to equal
// the length that the last APDU asks for.
QString SmartCardSession::readFileByApdu(const QStringList &apdus, int dataBytes)
{
    const bool viaBluetooth = !bluetooth().isNull();
    QByteArray last;
    for (const QString &apdu : apdus) {
        last = transmitApdu(apdu.toLatin1());
        if (last.isEmpty() || last == "fail")
            return QString();
    }
    // Brings both transports to lower-case hex text, so that the length check and the swap below
    // work the same for either.
    QByteArray hex = viaBluetooth ? last.toLower() : last.toHex();
    // The Bluetooth reader answers with its own head before the card's answer.
    if (viaBluetooth && hex.startsWith("081090"))
        hex = hex.mid(6);
    qDebug().noquote() << "readByApdu,answer=" << personal(hex);
    // The file's bytes and a status word that says the command was done.
    if (hex.size() != 2 * (dataBytes + 2) || !gsmCommandDone(QByteArray::fromHex(hex.right(4))))
        return QString();
    return swapPairs(QString::fromLatin1(hex.left(2 * dataBytes)));
}

// Selects the root 3F00, then the ICCID file 2FE2, and reads 10 bytes (0A), which give 20
// characters. Starting from the root makes the path independent of what was selected before.
QString SmartCardSession::readICCIDByApdu()
{
    return readFileByApdu({"A0A40000023F00", "A0A40000022FE2", "A0B000000A"}, 10);
}

// Walks from the root through 7F20 to the IMSI file 6F07 and reads 9 bytes. The length byte is
// included, so a 15-digit IMSI typically comes back as 18 digits beginning with 809, a form that
// formatImsiForSim accepts again.
QString SmartCardSession::readIMSIByApdu()
{
    return readFileByApdu({"A0A40000023F00", "A0A40000027F20", "A0A40000026F07", "A0B0000009"}, 9);
}

// A failed write is reported with HTTP status 202 and result 1, a completed one with 200 and
// result 0.
SmartCardSession::HttpAnswer SmartCardSession::simWriteAnswer(bool written, const QByteArray &failReason,
                                                             const QByteArray &successReason)
{
    HttpAnswer a;
    setStatus(a, written ? 200 : 202, written ? successReason : failReason);
    a.reply = resultObject(written ? 0 : 1, CardReader::errorText(written ? 0 : 1));
    return a;
}

// Writes two IMSIs in one reader command. The checks run from cheap to costly: busy and missing
// device are answered before the card is touched, so a busy answer leaves the session's state
// alone. As the card is connected before the lengths are judged, a missing card is reported ahead
// of wrong data.
SmartCardSession::HttpAnswer SmartCardSession::writeIMSI(const Parameter &parameter, bool busy)
{
    QString imsi1 = QString::fromUtf8(parameter("imsi1"));
    QString imsi2 = QString::fromUtf8(parameter("imsi2"));
    const QByteArray callback = parameter("callback");
    // Unless both numbers are given, the single `imsi` parameter replaces the two of them, even
    // when one was present.
    if (imsi1.isEmpty() || imsi2.isEmpty())
        imsi1 = imsi2 = QString::fromUtf8(parameter("imsi"));
    qDebug().noquote() << "ReaderServer::writeIMSI imsi1" << personal(imsi1) << "imsi2" << personal(imsi2);
    HttpAnswer a;
    a.callback = callback;
    if (busy) {
        setStatus(a, 202, "writeIMSI fail");
        a.reply = resultObject(164, CardReader::errorText(164));
        return a;
    }
    if (!m_current || !m_current()) {
        setStatus(a, 202, "writeIMSI fail");
        a.reply = resultObject(1, CardReader::errorText(1));
        return a;
    }
    // Measured before formatting, which would turn 15 digits into 18 and hide the difference.
    const int rawLength = imsi1.size() + imsi2.size();
    const QString first = formatImsiForSim(imsi1);
    const QString second = formatImsiForSim(imsi2);
    if (!connectFirstCardReader()) {
        setStatus(a, 202, "readIMSI fail");
        a.reply = resultObject(1, QStringLiteral("未识别到智能卡"));
        return a;
    }
    qDebug().noquote() << "ReaderServer::writeIMSI lengthNum.length=" << rawLength;
    // Both tests are needed. 15 + 15 = 30 and 18 + 18 = 36 pass; 15 + 18 = 33 formats well but
    // fails on the sum, while 18 + 12 = 30 fits the sum but leaves `second` empty.
    if ((rawLength != 30 && rawLength != 36) || first.isEmpty() || second.isEmpty()) {
        setStatus(a, 202, "readIMSI fail");
        a.reply = resultObject(1, QStringLiteral("Data length error!"));
        return a;
    }
    const bool written = TransmitCardResHid((first + second).toLatin1(), 2);
    disconnectCard();
    HttpAnswer done = simWriteAnswer(written, "writeIMSI fail", "writeIMSI success");
    done.callback = callback;
    return done;
}

// Replaces the number in the SIM's first SMSC record while keeping the three bytes in front of it.
// It reads the present record through the card connection, then hands the new address to the
// current reader device. The card is disconnected whether or not the write succeeded.
SmartCardSession::HttpAnswer SmartCardSession::writeSMSC(const Parameter &parameter, bool busy)
{
    const QString number = QString::fromUtf8(parameter("number"));
    HttpAnswer a;
    a.callback = parameter("callback");
    if (busy) {
        setStatus(a, 202, "writeSMSC fail");
        a.reply = resultObject(164, CardReader::errorText(164));
        return a;
    }
    if (!m_current || !m_current()) {
        setStatus(a, 202, "writeSMSC fail");
        a.reply = resultObject(1, CardReader::errorText(1));
        return a;
    }
    if (!connectFirstCardReader()) {
        setStatus(a, 202, "writeSMSC fail");
        a.reply = resultObject(1, QStringLiteral("未识别到智能卡"));
        return a;
    }
    if (number.toUtf8().size() != 11 || !allDigits(number)) {
        setStatus(a, 202, "writeSMSC fail");
        a.reply = resultObject(1, QStringLiteral("数据长度不正确！"));
        return a;
    }
    // The "f" fills the 11 digits up to six whole bytes: 12345678901 becomes 12345678901f and,
    // swapped, 2143658709f1.
    const QString swapped = swapPairs(number + QLatin1Char('f'));
    qDebug().noquote() << "ReaderServer::writeSMSC number:" << personal(swapped);
    bool written = false;
    // Selects 3F00, 7F10 and the record file 6F42 in turn; the record read below works on the file
    // selected last.
    if (runApduSteps({"A0A40000023F00,9F17", "A0A40000027F10,9F17", "A0A40000026F42,9F0F",
                      "A0C000000F,000000C86F42040011F044010201289000"})) {
        QByteArray record;
        // Reads record 1 with a length of 28 hex, which is 40 bytes: 80 hex digits plus 4 of
        // status word make the 84 tested below. Digit 50 is byte 25, from which three bytes are
        // kept. If they are 089168, the data sent is 01 089168 2143658709f1 ffffff.
        if (TransmitDataRes("A0B2010428", record)) {
            QByteArray hex = record.toLower();
            // The Bluetooth head has to go first, or the length and the offset would both be off
            // by three bytes.
            if (!bluetooth().isNull() && hex.startsWith("081090"))
                hex = hex.mid(6);
            // Only a whole 40-byte record with 90 00 holds the present address at offset 25.
            if (hex.size() == 84 && hex.endsWith("9000"))
                written = TransmitCardResHid("01" + hex.mid(50, 6) + swapped.toLatin1() + "FFFFFF", 1);
        }
    }
    disconnectCard();
    qDebug().noquote() << "ReaderServer::writeSMSC res=" << (written ? "true" : "false");
    HttpAnswer done = simWriteAnswer(written, "writeSMSC fail", "writeSMSC success");
    done.callback = a.callback;
    return done;
}

// Holds the lock for the whole request, so two requests cannot mix their APDUs on one card. The
// ConnectCard, TransmitCard and DisconnectCard paths spread one session over several requests; on
// PC/SC a read or write path in between disconnects the card and so ends that session.
SmartCardSession::HttpAnswer SmartCardSession::servePath(const QByteArray &path, const Parameter &parameter,
                                                         const QByteArray &body)
{
    QMutexLocker lock(&m_mutex);
    HttpAnswer a;
    // A body that is no JSON object gives an empty one, whose members read as empty strings, so
    // the paths below handle it like missing fields.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    auto member = [&](const char *name) { return json.value(QLatin1String(name)).toString(); };

    if (path == "/readICCID" || path == "/readIMSI") {
        qInfo() << "readICCID start";
        const bool iccid = path == "/readICCID";
        a.callback = parameter("callback");
        const QByteArray fail = iccid ? "readICCID fail" : "readIMSI fail";
        if (iccid)
            fullHeaders(a);
        if (!connectFirstCardReader()) {
            setStatus(a, 202, fail);
            a.reply = resultObject(1, QStringLiteral("未识别到智能卡"));
            // Connecting has failed, yet the context made by the listing is still open and is
            // released here.
            disconnectCard();
            return a;
        }
        const QString number = iccid ? readICCIDByApdu() : readIMSIByApdu();
        disconnectCard();
        if (number.isEmpty()) {
            setStatus(a, 202, fail);
            // An unreadable ICCID has a code of its own, 113; an unreadable IMSI shares the
            // general code 1.
            const int code = iccid ? 113 : 1;
            a.reply = resultObject(code, CardReader::errorText(code));
        } else {
            setStatus(a, 200, iccid ? "readICCID success" : "readIMSI success");
            a.reply = resultObject(0, QStringLiteral("0"));
            a.reply.insert(iccid ? QStringLiteral("ICCID") : QStringLiteral("IMSI"), number);
        }
        return a;
    }
    if (path == "/SendVqApdu") {
        qInfo() << "SendVqApdu start";
        const QByteArray list = parameter("cmdlist");
        a.callback = parameter("callback");
        // APDUs carry the SIM's data, and a CHV command's PIN, which no level shows.
        qDebug().noquote() << "cmdlist" << personal(maskChvApduText(QString::fromUtf8(list)));
        if (!connectFirstCardReader()) {
            setStatus(a, 202, "SendVqApdu fail");
            a.reply = resultObject(1, QStringLiteral("未识别到智能卡"));
            disconnectCard();
            return a;
        }
        const QString answer = transmitApduList(QString::fromUtf8(list));
        disconnectCard();
        if (answer == QLatin1String("fail")) {
            setStatus(a, 202, "SendVqApdu fail");
            a.reply = resultObject(1, CardReader::errorText(1));
        } else {
            setStatus(a, 200, "SendVqApdu success");
            a.reply = resultObject(0, QStringLiteral("0"));
            // The last answer goes out under the key "IMSI" whatever the list asked for, as hex
            // text with its status word.
            a.reply.insert(QStringLiteral("IMSI"), answer);
        }
        return a;
    }
    // Both paths give the same listing; they differ in where the callback comes from and in the
    // success text. An empty list keeps HTTP status 200 and shows in err_code -1.
    if (path == "/listCard" || path == "/api/device/ListCard") {
        const bool api = path != "/listCard";
        if (api)
            qInfo().noquote() << clientMessage(body);
        a.callback = api ? member("callback").toUtf8() : parameter("callback");
        const QString list = listCardReaders();
        setStatus(a, 200, "readDev success");
        originHeader(a);
        if (!list.isEmpty())
            a.reply = QJsonObject{{"data", list}, {"err_code", 0},
                                  {"err_msg", api ? QStringLiteral("操作成功") : QStringLiteral("读取设备列表成功！")}};
        else
            a.reply = QJsonObject{{"data", list}, {"err_code", -1}, {"err_msg", QStringLiteral("未查询到读卡器！")}};
        return a;
    }
    if (path == "/api/device/ConnectCard") {
        qInfo().noquote() << clientMessage(body);
        a.callback = member("callback").toUtf8();
        const QString name = member("CardName");
        a.reply.insert(QStringLiteral("data"), QStringLiteral("device_connect_card"));
        if (name.isEmpty()) {
            a.reply.insert(QStringLiteral("errMsg"), QStringLiteral("未设置读卡器！"));
            a.reply.insert(QStringLiteral("resultFlag"), -1);
            return a;
        }
        // Called for the new PC/SC context that connectCard works in; the list itself is not used,
        // as the client names the reader.
        listCardReaders();
        m_readerName = name;
        if (!connectCard(name)) {
            setStatus(a, 202, "SendVqApdu fail");
            a.reply.insert(QStringLiteral("err_code"), 1);
            a.reply.insert(QStringLiteral("err_msg"), QStringLiteral("未识别到智能卡！"));
            disconnectCard();
            return a;
        }
        // The card stays connected after this answer, ready for the TransmitCard requests that
        // follow.
        a.reply.insert(QStringLiteral("err_code"), 0);
        a.reply.insert(QStringLiteral("err_msg"), QStringLiteral("操作成功"));
        originHeader(a);
        return a;
    }
    if (path == "/api/device/TransmitCard") {
        qInfo().noquote() << clientMessage(body);
        a.callback = member("callback").toUtf8();
        // This path does not connect by itself: it works on the card that an earlier ConnectCard
        // left open.
        if (!m_connected) {
            a.reply = QJsonObject{{"err_code", -1}, {"err_msg", QStringLiteral("读卡器端口未打开！")}};
            return a;
        }
        const QString answer = transmitApduList(member("APDU"));
        originHeader(a);
        if (answer == QLatin1String("fail")) {
            setStatus(a, 202, "sendApdu fail");
            a.reply = QJsonObject{{"err_code", 1}, {"err_msg", CardReader::errorText(1)}};
        } else {
            setStatus(a, 200, "sendApdu success");
            a.reply = QJsonObject{{"data", answer}, {"err_code", 0}, {"err_msg", QStringLiteral("操作成功")}};
        }
        return a;
    }
    // Succeeds also when nothing was connected, so a client may repeat it.
    if (path == "/api/device/DisconnectCard") {
        a.callback = parameter("callback");
        disconnectCard();
        setStatus(a, 200, "readDev success");
        originHeader(a);
        a.reply = QJsonObject{{"data", "device_disconnect_card"}, {"err_code", 0}, {"err_msg", QStringLiteral("操作成功")}};
        return a;
    }
    if (path == "/writeIMSI")
        return writeIMSI(parameter);
    if (path == "/writeSMSC")
        return writeSMSC(parameter);
    setStatus(a, 404, "Not Found");
    return a;
}

// The counterpart of /readICCID for a reader command: same steps, lock and error codes, but the
// result is added to the `reply` passed in, whose other members are kept.
QJsonObject SmartCardSession::readIccidCommand(QJsonObject reply)
{
    QMutexLocker lock(&m_mutex);
    qInfo() << "readICCID start";
    if (!connectFirstCardReader()) {
        reply.insert(QStringLiteral("errorMsg"), QStringLiteral("未识别到智能卡"));
        reply.insert(QStringLiteral("result"), 1);
        disconnectCard();
        return reply;
    }
    const QString iccid = readICCIDByApdu();
    disconnectCard();
    if (iccid.isEmpty()) {
        reply.insert(QStringLiteral("errorMsg"), CardReader::errorText(113));
        reply.insert(QStringLiteral("result"), 113);
    } else {
        reply.insert(QStringLiteral("ICCID"), iccid);
        reply.insert(QStringLiteral("errorMsg"), QStringLiteral("0"));
        reply.insert(QStringLiteral("result"), 0);
    }
    return reply;
}
