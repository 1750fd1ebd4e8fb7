/*
 * Drives a card read between a local reader and a remote SAM, which is reached through JSON text
 * messages. A read runs from card selection through connection, login, SAM request and binding to
 * the relayed card dialogue, with the answer to one step starting the next. The reader phase, the
 * session phase and samCount, the number of the current dialogue frame, together decide what an
 * incoming frame means. Entering CardReady picks the next session step, and setProcessCode is the
 * common way out for success, failure and time-out. The decoder works in its own thread and
 * reaches the connector through signals and queued calls.
 */
#include "readers/idcardsamdecoder.h"

#include "platform/appconfig.h"
#include "platform/decoderhook.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "readers/cloudresult.h"
#include "readers/samconnector.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <cmath>

namespace {

using RS = ZVCardReader;

// ATTRIB (ISO/IEC 14443-3 type B) for card identifier 00 00 00 00 with the parameters 00 08 01 08.
const QByteArray kSelectCardFrame = QByteArray::fromHex("aaaaaa5aa5000a1d0000000000080108" "16");
// SELECT (ISO/IEC 7816-4) of the file 60 02.
const QByteArray kReadCardFrame = QByteArray::fromHex("aaaaaa5aa5000800a40000026002cc");
// Written to readers other than ZV8003(G) when the remote SAM has returned the card.
const QByteArray kSuccessNotice = QByteArray::fromHex("aaaaaa96690004091d9080");
// A card-channel frame from the remote side is passed to the reader only if its data contains
// these bytes; see the end of processRemoteSAMData.
const QByteArray kKeyMarker = QByteArray::fromHex("520af0");

// Limit for one reader state, not for the whole read: the timer restarts whenever a state other
// than Origin is entered.
constexpr int kWatchdogMs = 3000;
constexpr int kDesktopWatchdogMs = 10000;
constexpr int kDesktopIdleMs = 60000;
// Upper bound of samCount. A preread that has not ended by itself is closed at this step, so the
// counter cannot run on.
constexpr int kLastStep = 44;

bool desktop()
{
    return profile() != Profile::Service;
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Accepts a JSON number or text holding a whole number, with blanks around it allowed: " 12 "
// gives 12, while "1.5" and "abc" return false. Other JSON types return false and leave out
// untouched.
bool numberText(const QJsonValue &v, double *out)
{
    if (v.isDouble()) {
        *out = v.toDouble();
        return true;
    }
    if (v.isString()) {
        bool ok = false;
        const qlonglong n = v.toString().trimmed().toLongLong(&ok);
        *out = double(n);
        return ok;
    }
    return false;
}

// The reader's first six data bytes are zero: the end of its preread stream.
bool sixZeros(const QByteArray &data)
{
    if (data.size() < 6)
        return false;
    for (int i = 0; i < 6; ++i)
        if (data.at(i) != 0)
            return false;
    return true;
}

} // namespace

// Maps a result field to 0..255 so that it fits the quint8 processCode. 0 and "0" give 0, 17 gives
// 17, while 256, -1, 1.5 and unreadable text give 255. Only a missing key yields whenAbsent, which
// lets the caller decide whether silence means success.
int cloudResultCode(const QJsonObject &message, const QString &key, int whenAbsent)
{
    if (!message.contains(key))
        return whenAbsent;
    double n = 0;
    if (!numberText(message.value(key), &n))
        return 255;
    if (n == 0)
        return 0;
    if (n >= 1 && n <= 255 && std::floor(n) == n)
        return int(n);
    return 255;
}

// Collects the pieces of a message until they parse as JSON. A caller gets nullopt both while more
// text is awaited and after the text was dropped; in the second case pending is empty again.
std::optional<QJsonObject> joinCloudMessage(QByteArray *pending, const QByteArray &text, int cap)
{
    // Checked before appending, so pending never grows beyond cap bytes. The new piece is dropped
    // together with what was gathered, since neither is usable without the other.
    if (pending->size() + text.size() > cap) {
        qWarning() << "handleRomoteCommand message too long, dropped" << (pending->size() + text.size());
        pending->clear();
        return std::nullopt;
    }
    *pending += text;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*pending, &error);
    // These two errors are taken as a text cut inside a string, as in {"data":"QUJ, so the buffer
    // is kept for the next piece. Any other parse error empties it below, so that bad text cannot
    // spoil the messages that follow.
    if (error.error == QJsonParseError::UnterminatedString || error.error == QJsonParseError::IllegalEscapeSequence) {
        qDebug().noquote() << "parse error " << error.errorString();
        return std::nullopt;
    }
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "handleRomoteCommand parse error code " << error.error << ", error string "
                             << error.errorString() << " string " << clientMessage(*pending);
        pending->clear();
        return std::nullopt;
    }
    // Emptied before returning, so the next message starts afresh. A document that is an array
    // gives an empty object here, which handlRemoteMessage then reports as an unknown command.
    pending->clear();
    return doc.object();
}

IDCardSAMDecoder::IDCardSAMDecoder(QObject *reader) : SAMDecoder(reader)
{
    qInfo() << "IDCardSAMDecoder::IDCardSAMDecoder,ZVCardReader::Origin";
    readTimer = new QTimer(this);
    readTimer->setSingleShot(true);
    readTimer->setInterval(desktop() ? kDesktopWatchdogMs : kWatchdogMs);
    m_chunkTimer = new QTimer(this);
    m_chunkTimer->setSingleShot(true);
    connect(m_chunkTimer, &QTimer::timeout, this, &IDCardSAMDecoder::writeNextChunk);

    // m_link owns the connector; the connector pointer is borrowed from it and is valid only as
    // long as m_link lives.
    m_link = std::make_unique<SAMConnectorThread>(this);
    connector = m_link->link();

    // Entering Origin stops readTimer, so the timer has to exist before this call.
    setReaderState(RS::Origin);

    connect(connector, &SAMConnector::connected, this, &IDCardSAMDecoder::onSamConnected);
    connect(connector, &SAMConnector::disconnected, this, &IDCardSAMDecoder::onSamDisconnected);
    connect(connector, &SAMConnector::msgReceived, this, &IDCardSAMDecoder::onSamTextMessage);
    connect(this, &IDCardSAMDecoder::startDisconnectTimer, connector, &SAMConnector::startDisconnectTimer);
    connect(this, &IDCardSAMDecoder::sendText, connector, &SAMConnector::sendText);
    connect(readTimer, &QTimer::timeout, this, &IDCardSAMDecoder::onReadTimeout);

    if (desktop()) {
        // The configuration file found at start (the program's etc/idstation.ini, when that is
        // where it lies).
        const QString file = foundConfigFile();
        if (!file.isEmpty()) {
            QSettings settings(file, QSettings::IniFormat);
            const QString url = settings.value(QStringLiteral("reader/cmsUrl")).toString();
            // User name and password are taken from the file only when it also names a URL, so the
            // three stay together. An entry missing beside the URL keeps the member's present
            // value. Nothing is connected yet, so cmsUrl is set directly, without the close that
            // setCmsUrl would queue.
            if (!url.isEmpty()) {
                userName = settings.value(QStringLiteral("reader/userName"), userName).toString();
                passWord = settings.value(QStringLiteral("reader/passWord"), passWord).toString();
                cmsUrl = url;
                qInfo().noquote() << "cmsUrl,url=" << logUrl(url) << ",userName=" << userName
                                  << ",passWord=" << maskSecret(passWord);
            }
        }
    }
    // The lambda captures this and reads samCount on demand, so the registration must not outlive
    // the object; the destructor removes it first.
    registerCurrentDecoder(this, [this] { return samCount.load(); });
}

IDCardSAMDecoder::~IDCardSAMDecoder()
{
    // The registration and the published result are withdrawn under the same this pointer they
    // were made with, while the members behind them still exist. The link goes last, after the
    // chunk timer has been stopped.
    unregisterCurrentDecoder(this);
    withdrawCloudResult(this);
    m_chunkTimer->stop();
    m_link.reset();
}

// Basis of the entry points setCmsUrl, setParams and readIDCard: called from another thread, they
// queue themselves into this one and return at once, so the members they change are touched by one
// thread.
bool IDCardSAMDecoder::inOwnThread() const
{
    return QThread::currentThread() == thread();
}

// --- settings ---------------------------------------------------------------------------------

void IDCardSAMDecoder::setCmsUrl(const QString &url)
{
    if (!inOwnThread()) {
        QMetaObject::invokeMethod(this, [this, url] { setCmsUrl(url); }, Qt::QueuedConnection);
        return;
    }
    if (desktop())
        qInfo().noquote() << "setCmsUrl=" << logUrl(url);
    // A different URL closes the present connection. onSamDisconnected then sets Disconnet, and
    // the next CardReady connects with the new URL. Setting the same URL again leaves the session
    // alone.
    if (url != cmsUrl)
        QMetaObject::invokeMethod(connector, "close", Qt::QueuedConnection);
    cmsUrl = url;
}

// Takes over the keys it knows and ignores the rest, so a map meant for several components can be
// passed in. cardWirteDelay is capped at 60000 before the cast to int, for example 70000 becomes
// 60000. The two control values travel in the login message and therefore take effect with the
// next login.
void IDCardSAMDecoder::setParams(const QVariantMap &map)
{
    if (!inOwnThread()) {
        QMetaObject::invokeMethod(this, [this, map] { setParams(map); }, Qt::QueuedConnection);
        return;
    }
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &key = it.key();
        const QVariant &value = it.value();
        if (key == QLatin1String("cmsUrl"))
            setCmsUrl(value.toString());
        else if (key == QLatin1String("userName"))
            userName = value.toString();
        else if (key == QLatin1String("passWord"))
            passWord = value.toString();
        else if (key == QLatin1String("cardWirteDelay"))
            cardWirteDelay = int(qMin<uint>(value.toUInt(), 60000));
        else if (key == QLatin1String("controlCatch"))
            control.insert(QStringLiteral("catch"), value.toInt());
        else if (key == QLatin1String("controlParse"))
            control.insert(QStringLiteral("parse"), value.toInt());
        else if (key == QLatin1String("longConnection"))
            longConnection = value.toInt();
    }
}

// --- states -----------------------------------------------------------------------------------

void IDCardSAMDecoder::armWatchdog()
{
    // A QTimer may be started only from the thread it lives in, hence the queued call otherwise.
    // Starting a running timer restarts its interval, which gives a newly entered state the full
    // time. Frames relayed without a state change do not extend it, so the whole preread stream
    // has to fit into one interval.
    if (QThread::currentThread() == readTimer->thread())
        readTimer->start();
    else
        QMetaObject::invokeMethod(readTimer, QOverload<>::of(&QTimer::start), Qt::QueuedConnection);
}

// Records the state, announces it and then does the work tied to entering it. For CardReady this
// work can enter ReadCard before the call returns, so a caller must not assume afterwards that
// readerState still equals the value it passed.
void IDCardSAMDecoder::setReaderState(ZVCardReader::ReaderState value)
{
    qInfo().noquote() << readerVersion << ",IDCardSAMDecoder::setReaderState,value=" << value
                      << ",SamState=" << samState;
    readerState = value;
    emit readerStateChanged(value);
    switch (value) {
    case RS::Origin:
        qInfo().noquote() << readerVersion << ",0,IDCardSAMDecoder::setReaderState,value=" << value
                          << ",SamState=" << samState << ",readTimeout=" << "true";
        if (QThread::currentThread() == readTimer->thread())
            readTimer->stop();
        else
            QMetaObject::invokeMethod(readTimer, &QTimer::stop, Qt::QueuedConnection);
        break;
    case RS::CardReady:
        if (desktop())
            qInfo() << "readTimeout,start,3000,0," << value;
        armWatchdog();
        // Picks up the session where the last read left it. Without a connection it starts from
        // connecting, after a login or an unbind it only asks for a SAM, and with a SAM still
        // bound it reads at once.
        switch (samState) {
        case Disconnet:
        // Connecting is treated like no connection: a connection attempt that timed out leaves
        // samState at this value, and the next card has to be able to try again.
        case Connecting:
            connectRemoteSam();
            break;
        case Login:
        case Unbind:
            sendGetSAMVServer();
            break;
        case Binded:
        case Reading:
        case SendCardData:
            writeReadCardCmd();
            break;
        case Connected:
        case Binding:
            break; // the service's pending reply continues the read
        }
        break;
    case RS::KeyReadStart:
        if (desktop())
            qInfo() << "readTimeout,start,3000,1," << value;
        armWatchdog();
        break;
    default:
        if (desktop())
            qInfo() << "readTimeout,start,3000,2," << value;
        armWatchdog();
        break;
    }
}

// Only records the value; the messages belonging to a state are sent by the callers. sendUnbind
// compares states by order, so the sequence of the enum matters when a value is added.
void IDCardSAMDecoder::setSamState(SAMState value)
{
    qInfo().noquote() << readerVersion << "setSamState " << value;
    samState = value;
}

// Ends a read with the given code: the SAM is released, then readEnd is emitted and the state goes
// to Finished or Origin. The code is stored in eight bits, so callers must pass 0..255, which
// cloudResultCode guarantees for service codes.
void IDCardSAMDecoder::setProcessCode(int code)
{
    qInfo().noquote() << readerVersion << "setProcessCode " << code << ", longConnection " << longConnection;
    processCode = quint8(code);
    // Comes first because the message needs the current samvID. It also leaves an open session in
    // Unbind, so the next card goes straight to SEND_GETSAMVSERVER without a new login.
    sendUnbind(processCode);
    if (desktop() && longConnection >= 0)
        emit startDisconnectTimer(kDesktopIdleMs);
    if (readerState == RS::WaitKeyRead || readerState == RS::WaitPreread) {
        // The reader still streams the frames of its current phase; they pass through the relay
        // and its end returns the state to Origin.
        setReaderState(RS::Finished);
        emit readEnd(processCode);
        return;
    }
    // The end is announced before the state returns to Origin, so that the reader still sees
    // its read running when the end arrives.
    emit readEnd(processCode);
    if (desktop())
        qInfo() << "setReaderState,ZVCardReader::Origin,2";
    setReaderState(RS::Origin);
}

void IDCardSAMDecoder::onReadTimeout()
{
    qWarning().noquote() << "read timeout" << logUrl(cmsUrl);
    // A watchdog that fires while the connection is still being set up is reported as a server
    // problem; in other session states it counts as a read time-out.
    setProcessCode(samState == Connecting ? RS::ConnectServerError : RS::ReadTimeout);
}

// --- the read ---------------------------------------------------------------------------------

int IDCardSAMDecoder::readIDCard()
{
    // From another thread, Success means only that the read has been queued. In both cases the
    // outcome arrives later through readEnd.
    if (!inOwnThread()) {
        QMetaObject::invokeMethod(this, &IDCardSAMDecoder::readIDCard, Qt::QueuedConnection);
        return RS::Success;
    }
    readCount = 0;
    // parsed itself is not cleared here, so m_readParsed is what tells whether the current read
    // has brought a parsed object.
    m_readParsed.reset();
    cardData.clear();
    cardDn.clear();
    uuid.clear();
    // Nothing of an earlier read travels with this one.
    prereadMap.clear();
    // Otherwise a first frame equal to the last one of the previous read would be taken for a
    // repeat and not written to the reader.
    lastRemoteFrame.clear();
    m_pendingText.clear();
    writeSelectCardCmd();
    return RS::Success;
}

void IDCardSAMDecoder::writeSelectCardCmd()
{
    qDebug() << "write select card cmd";
    // State and step are set before the bytes go out, because the reader's answer is interpreted
    // by them.
    setReaderState(RS::SelectCard);
    samCount = 2;
    writeToDevice(kSelectCardFrame, 3);
}

void IDCardSAMDecoder::writeReadCardCmd()
{
    qDebug() << "writeReadCardCmd";
    // Also the restart point for a repeated read: resetting the step to 3 makes the coming frames
    // be numbered and stored as in the first attempt.
    setReaderState(RS::ReadCard);
    samCount = 3;
    writeToDevice(kReadCardFrame, 4);
}

void IDCardSAMDecoder::writeToDevice(const QByteArray &bytes, int index)
{
    if (!desktop())
        qDebug().noquote() << "writeToDevice,index=" << index << ",data=" << personalHex(bytes, 7);
    emit toWriteDevice(bytes);
}

void IDCardSAMDecoder::connectRemoteSam()
{
    qInfo().noquote() << "IDCardSAMDecoder::connectRemoteSam " << logUrl(cmsUrl);
    // Set before the request is queued, so that a time-out during the attempt is reported as a
    // connection error.
    setSamState(Connecting);
    QMetaObject::invokeMethod(connector, "connectRemote", Qt::QueuedConnection, Q_ARG(QString, cmsUrl));
}

void IDCardSAMDecoder::onSamConnected()
{
    // The desktop profile uses a fixed idle time, started here and again at the end of a read. The
    // service profile uses longConnection and restarts it with each message received; a negative
    // value starts no timer.
    if (desktop())
        emit startDisconnectTimer(kDesktopIdleMs);
    else if (longConnection >= 0)
        emit startDisconnectTimer(longConnection);
    qInfo() << "IDCardSAMDecoder::onSamConnected," << readerState;
    // Text left over from an earlier connection would otherwise be joined to the first message of
    // this one and make it unreadable.
    m_pendingText.clear();
    setSamState(Connected);
    sendLogin();
}

void IDCardSAMDecoder::onSamDisconnected()
{
    if (desktop())
        qInfo().noquote() << logUrl(cmsUrl) << "sam ws disconnect";
    qInfo() << "IDCardSAMDecoder::onSamDisconnected," << readerState;
    m_pendingText.clear();
    setSamState(Disconnet);
}

void IDCardSAMDecoder::onSamTextMessage(QString msg)
{
    if (desktop())
        qDebug().noquote() << "recvText,2,data=" << clientMessage(msg);
    else if (longConnection >= 0)
        emit startDisconnectTimer(longConnection);
    handlRemoteMessage(msg.toUtf8());
}

void IDCardSAMDecoder::sendLogin()
{
    QJsonObject login;
    login.insert(QStringLiteral("cmd"), QStringLiteral("SEND_LOGIN"));
    login.insert(QStringLiteral("control"), control);
    login.insert(QStringLiteral("name"), userName);
    login.insert(QStringLiteral("pwd"), passWord);
    // The part after the last underscore is sent as readerMac: "A_B_0011" gives "0011". Without an
    // underscore the whole version text is sent.
    const int sep = readerVersion.lastIndexOf(QLatin1Char('_'));
    login.insert(QStringLiteral("readerMac"), sep < 0 ? readerVersion : readerVersion.mid(sep + 1));
    login.insert(QStringLiteral("readerType"), 5);
    login.insert(QStringLiteral("readerVersion"), readerVersion);
    login.insert(QStringLiteral("role"), QStringLiteral("client"));
    login.insert(QStringLiteral("softwareVersion"), QStringLiteral("VIZadive"));
    const QString text = compact(login);
    qDebug().noquote() << "login msg" << maskSecretsInText(text);
    emit sendText(text);
}

void IDCardSAMDecoder::sendGetSAMVServer()
{
    // Set before sending, so that a card becoming ready while the answer is pending waits for it
    // and does not ask for a second SAM.
    setSamState(Binding);
    QJsonObject msg;
    msg.insert(QStringLiteral("cmd"), QStringLiteral("SEND_GETSAMVSERVER"));
    // The setting is read on each request, so a change in the file counts from the next request
    // on. Without the entry, phyId is not sent.
    QSettings settings(foundConfigFile(), QSettings::IniFormat);
    const bool useCache = settings.value(QStringLiteral("reader/useCache"), false).toBool();
    if (desktop())
        qDebug() << "into UseCache:" << (useCache ? "true" : "false");
    if (useCache) {
        QJsonObject cert;
        cert.insert(QStringLiteral("phy_id"), phyId);
        msg.insert(QStringLiteral("cloudReadCert"), cert);
        qDebug().noquote() << "IDCardSAMDecoder::sendGetSAMVServer,phy_id=" << personal(phyId);
    }
    emit sendText(compact(msg));
}

// Wraps a message for the SAM's device. The addresses come from earlier replies, sessionToken from
// RESP_LOGIN and deviceToken from RESP_GETSAMVSERVER, so both must have arrived before this is
// used.
void IDCardSAMDecoder::sendMessage(const QJsonObject &inner)
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("cmd"), QStringLiteral("SEND_MESSAGE"));
    envelope.insert(QStringLiteral("from"), sessionToken);
    envelope.insert(QStringLiteral("msg"), inner);
    envelope.insert(QStringLiteral("to"), deviceToken);
    emit sendText(compact(envelope));
}

void IDCardSAMDecoder::sendReadCardCommand()
{
    qDebug() << "send read card command , readFP " << (readFP ? "true" : "false") << samCount.load();
    // With the step at 4, the first frame the remote side sends for the reader becomes step 5,
    // which opens the key phase.
    samCount = 4;
    SAMProtocal frame;
    frame.kind = SAMProtocal::Module;
    frame.data = readFP ? QByteArray("\x30\x10", 2) : QByteArray("\x30\x01", 2);
    sendDataToRemote(frame.encode());
}

void IDCardSAMDecoder::sendDataToRemote(const QByteArray &bytes)
{
    // The length serves only to trim the log text; the whole of bytes is sent. Bytes 5 and 6 hold
    // the high and low part of the length after a 7-byte head: 00 08 gives 7 + 8 = 15.
    const int length = bytes.size() >= 7 ? 7 + (quint8(bytes.at(5)) << 8) + quint8(bytes.at(6)) : bytes.size();
    qDebug().noquote() << "send data to remote" << personalHex(bytes.left(length), 7);
    QJsonObject inner;
    inner.insert(QStringLiteral("data"), QString::fromLatin1(bytes.toBase64()));
    inner.insert(QStringLiteral("samvID"), samvID);
    inner.insert(QStringLiteral("type"), QStringLiteral("QORDEP"));
    sendMessage(inner);
}

void IDCardSAMDecoder::sendUnbind(int code)
{
    // An id of 0 stands for no SAM. Clearing it after the message means that a second end, such as
    // a late time-out, does not release the same SAM twice.
    if (samState >= Binded && samvID != 0) {
        QJsonObject inner;
        inner.insert(QStringLiteral("readResult"), code);
        inner.insert(QStringLiteral("samvID"), samvID);
        inner.insert(QStringLiteral("type"), QStringLiteral("UNBINDSAMV"));
        sendMessage(inner);
        samvID = 0;
    }
    // A session that is not connected keeps its state, so that the next card starts with a
    // connection and not with a SAM request.
    if (samState > Connecting)
        setSamState(Unbind);
}

void IDCardSAMDecoder::sendPreread()
{
    // The frames gathered so far travel in one message, under their step numbers as keys; steps 3
    // and 4, for example, go out together. Clearing the map afterwards keeps a frame from being
    // sent twice.
    prereadMap.insert(QStringLiteral("type"), QStringLiteral("PREREAD"));
    prereadMap.insert(QStringLiteral("samvID"), samvID);
    sendMessage(QJsonObject::fromVariantMap(prereadMap));
    prereadMap.clear();
}

// --- messages from the service ----------------------------------------------------------------

void IDCardSAMDecoder::handlRemoteMessage(const QByteArray &bytes)
{
    const std::optional<QJsonObject> message = joinCloudMessage(&m_pendingText, bytes, kMaxPendingText);
    if (!message)
        return;
    const QJsonObject &o = *message;
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    const int code = cloudResultCode(o, QStringLiteral("resultCode"));
    qDebug().noquote() << "IDCardSAMDecoder::handlRemoteMessage " << cmd << code;

    if (cmd == QLatin1String("SEND_MESSAGE")) {
        handleInnerMessage(o.value(QStringLiteral("msg")).toObject());
    } else if (cmd == QLatin1String("RESP_GETSAMVSERVER")) {
        // Without a device token no bind can be addressed, so a refused request ends the read
        // here.
        if (code != 0) {
            setProcessCode(RS::ClaimRemoteSAMVError);
            return;
        }
        deviceToken = o.value(QStringLiteral("deviceToken")).toString();
        deviceMac = o.value(QStringLiteral("deviceMac")).toString();
        qDebug().noquote() << "RESP_GETSAMVSERVER device token " << maskSecret(deviceToken) << " device mac "
                           << deviceMac;
        QJsonObject bind;
        bind.insert(QStringLiteral("type"), QStringLiteral("BINDSAMV"));
        bind.insert(QStringLiteral("userName"), userName);
        sendMessage(bind);
    } else if (cmd == QLatin1String("RESP_LOGIN")) {
        if (code != 0) {
            qWarning().noquote() << " login error " << code << userName;
            setProcessCode(RS::LoginCMSError);
            return;
        }
        sessionToken = o.value(QStringLiteral("sessionToken")).toString();
        qInfo().noquote() << "login success, server:" << o.value(QStringLiteral("serverName")).toString()
                          << " user:" << userName << ", client token: " << maskSecret(sessionToken);
        setSamState(Login);
        // The login continues according to how far the reader has come. With the card ready, the
        // SAM is requested now. While selection is still running nothing is sent, because
        // CardReady will find samState at Login and send the request itself. The comparison with
        // ReadCard relies on the order of the enum.
        if (readerState == RS::CardReady)
            sendGetSAMVServer();
        else if (readerState == RS::SelectCard)
            qWarning() << "wait card ready";
        else if (readerState >= RS::ReadCard)
            qCritical() << "RESP_LOGIN reader state error " << readerState;
        else
            writeSelectCardCmd();
    } else if (cmd == QLatin1String("PING")) {
        emit sendText(QStringLiteral("{\"cmd\":\"PONG\"}"));
    } else if (cmd == QLatin1String("RESP_READRESULT")) {
        // A failed result clears the uuid but does not end the read; that is left to another
        // message or the watchdog.
        if (code != 0) {
            uuid.clear();
            return;
        }
        // The parsed data and the uuid are stored before setProcessCode, so that a receiver of
        // readEnd already finds them.
        if (o.contains(QStringLiteral("parsed"))) {
            setParsed(o.value(QStringLiteral("parsed")).toObject());
            qDebug().noquote() << (desktop() ? "get parsed " : "get parsed,2,") << personalJson(compact(parsed));
        }
        uuid = o.value(QStringLiteral("uuid")).toString();
        setProcessCode(RS::OperationSuccess);
    } else if (cmd == QLatin1String("RESP_MESSAGE")) {
        // The service's own code becomes the result of the read; a zero needs no action.
        if (code != 0)
            setProcessCode(code);
    } else {
        qWarning().noquote() << "not process cmd " << cmd.left(64);
    }
}

void IDCardSAMDecoder::handleInnerMessage(const QJsonObject &inner)
{
    const QString type = inner.value(QStringLiteral("type")).toString();
    qDebug().noquote() << "handleRomoteCommand " << "SEND_MESSAGE" << " type" << type.left(64);
    if (type == QLatin1String("QORDEP")) {
        // Taken over before the frame is processed, because the frame may carry the final status
        // and end the read.
        if (inner.contains(QStringLiteral("parsed"))) {
            setParsed(inner.value(QStringLiteral("parsed")).toObject());
            qDebug().noquote() << (desktop() ? "get parsed " : "get parsed,1,") << personalJson(compact(parsed));
        }
        processRemoteSAMData(QByteArray::fromBase64(inner.value(QStringLiteral("data")).toString().toLatin1()));
    } else if (type == QLatin1String("BINDSAMV")) {
        if (cloudResultCode(inner, QStringLiteral("result")) != 0) {
            setProcessCode(RS::ClaimRemoteSAMVError);
            return;
        }
        setSamState(Binded);
        double id = 0;
        // The id may come as number or text. Anything unreadable or too large for an int becomes
        // 0, for which sendUnbind sends no release message.
        samvID = numberText(inner.value(QStringLiteral("samvID")), &id) && std::fabs(id) < 2147483647.0 ? int(id) : 0;
        qInfo().noquote() << readerVersion << "BINDSAMV success " << samvID;
        // The usual case: the card has been waiting for the SAM, and reading starts with a fresh
        // retry count. In another state the card is selected again, which leads back through
        // CardReady.
        if (readerState == RS::CardReady) {
            readCount = 0;
            writeReadCardCmd();
        } else {
            qCritical() << "BINDSAMV reader state error " << readerState;
            writeSelectCardCmd();
        }
    } else if (type == QLatin1String("PREREAD")) {
        // The service's acknowledgement; a failure is recorded, the read goes on. An
        // acknowledgement that carries no result acknowledges nothing.
        if (cloudResultCode(inner, QStringLiteral("result"), RS::PreReadError) != 0)
            processCode = RS::PreReadError;
    }
}

// --- frames from the reader -------------------------------------------------------------------

void IDCardSAMDecoder::processLocalSamData(const QByteArray &frame)
{
    SAMProtocal p;
    p.decode(frame);
    // Module frames from the reader are only logged. Card-channel frames carry the dialogue, and
    // readerState decides whether they answer the selection or belong to the read.
    if (p.kind == SAMProtocal::Module) {
        qDebug().noquote() << "recv sam a " << personalHex(frame, 7);
        return;
    }
    if (p.kind != SAMProtocal::CardChannel)
        return;
    switch (readerState) {
    case RS::FindCard:
        writeSelectCardCmd();
        break;
    case RS::SelectCard:
        qDebug().noquote() << "SharedReader::processLocalSamData select card resp " << personalHex(p.data, 3);
        // Selection counts as successful only if the data starts with 08 00; shorter or different
        // data ends the read.
        if (p.data.size() >= 2 && p.data.at(0) == 0x08 && p.data.at(1) == 0x00) {
            setReaderState(RS::CardReady);
        } else {
            qWarning() << "SharedReader::processRemoteSAMData select card error!";
            setProcessCode(RS::SelectCardError);
        }
        break;
    case RS::ReadCard:
    case RS::KeyReadStart:
    case RS::WaitKeyRead:
    case RS::KeyReadEnd:
    case RS::PrereadStart:
    case RS::WaitPreread:
    case RS::PrereadEnd:
    case RS::Finished:
        relayLocalFrame(frame, p.data);
        break;
    default:
        qWarning() << "recv local cmd at unknown state=" << readerState << ",data=";
        qDebug().noquote() << personalHex(frame, 7);
        break;
    }
}

void IDCardSAMDecoder::relayLocalFrame(const QByteArray &frame, const QByteArray &data)
{
    // Handles a reader frame by its step. Steps 3 and 4 are gathered and sent ahead with the read
    // command, step 5 is relayed as the answer to the remote side's key command, step 6 closes the
    // key phase, and later steps are the preread stream.
    const int step = samCount;
    const QString key = QString::number(step);
    const QString b64 = QString::fromLatin1(frame.toBase64());
    if (desktop())
        qDebug().noquote() << "local sam " << step << " data " << personalHex(frame.left(20), 7);
    else
        qDebug().noquote() << readerVersion << "local sam " << step << " data " << personalHex(data, 7);
    if (step <= 2) {
        sendDataToRemote(frame);
    } else if (step == 3) {
        prereadMap.insert(key, b64);
        samCount = 4;
    } else if (step == 4) {
        // The 16 bytes after the 7-byte head, written as 32 hex digits.
        cardDn = QString::fromLatin1(frame.mid(7, 16).toHex());
        qInfo().noquote() << readerVersion << "SharedReader::processLocalSamData card dn" << personal(cardDn);
        prereadMap.insert(key, b64);
        // The two gathered frames go out before the read command, so the remote side has them when
        // the read begins.
        sendPreread();
        sendReadCardCommand();
    } else if (step == 5) {
        samCount = 6;
        sendDataToRemote(frame);
    } else if (step == 6) {
        // A retry requested during the key phase was put off until this frame, the last of the
        // phase. If the read has ended meanwhile, the frame only brings the state back to Origin.
        // Otherwise the phase closes normally and the remote side's next command becomes step 7.
        if (readerState == RS::WaitKeyRead) {
            writeReadCardCmd();
        } else if (readerState == RS::Finished) {
            qInfo() << (desktop() ? "setReaderState,ZVCardReader::Origin,1"
                                  : "IDCardSAMDecoder::IDCardSAMDecoder,1,ZVCardReader::Origin");
            setReaderState(RS::Origin);
        } else {
            setReaderState(RS::KeyReadEnd);
            prereadMap.insert(key, b64);
            sendPreread();
        }
    } else {
        prereadStep(frame, data);
    }
}

void IDCardSAMDecoder::prereadStep(const QByteArray &frame, QByteArray data)
{
    const int step = samCount;
    const QString key = QString::number(step);
    // When readFP is off, one byte of this frame, the fifth from the end, is set to zero. The
    // frame is then encoded again from the changed data, so the remote side receives a newly built
    // frame and not the reader's original bytes. Data of five bytes or fewer is passed on
    // unchanged.
    if (step == 11 && !readFP && data.size() > 5) {
        data[data.size() - 5] = 0;
        SAMProtocal p;
        p.kind = SAMProtocal::CardChannel;
        p.data = data;
        prereadMap.insert(key, QString::fromLatin1(p.encode().toBase64()));
        qWarning() << "for not read fp change data";
        qDebug().noquote() << personalHex(data, 7);
    } else {
        prereadMap.insert(key, QString::fromLatin1(frame.toBase64()));
    }
    // Steps 7 to 31 are sent one by one. From step 32 on, frames are sent one by one only with
    // readFP; otherwise they gather in the map and are discarded at the end, except that the
    // desktop profile sends them at step 44.
    if (step <= 31) {
        sendPreread();
    } else {
        if (readFP || (desktop() && step == kLastStep))
            sendPreread();
        if (sixZeros(data) || step == kLastStep) {
            qInfo().noquote() << QString::asprintf("CardReader::handleLocalCommand preread end %d state %d ", step,
                                                   int(readerState));
            if (desktop() && step == 32)
                prereadMap.remove(key);
            if (!readFP)
                prereadMap.clear(); // not sent; nothing of this read travels with the next
            // The end of the stream is the point where the reader accepts a new command. A retry
            // that was put off starts here, a read that has already ended returns to Origin, and a
            // normal one waits in PrereadEnd for the remote result.
            if (readerState == RS::WaitPreread) {
                writeReadCardCmd();
            } else if (readerState == RS::Finished) {
                if (desktop())
                    qInfo() << "setReaderState,ZVCardReader::Origin,0";
                setReaderState(RS::Origin);
            } else {
                setReaderState(RS::PrereadEnd);
            }
            return;
        }
    }
    // The counter moves on only after the frame was stored under its own step, and it stays at 44
    // once there.
    if (step < kLastStep)
        samCount = step + 1;
}

// --- frames from the remote SAM ---------------------------------------------------------------

void IDCardSAMDecoder::processRemoteSAMData(const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        qWarning() << "SharedReader::processRemoteSAMData remote data is empty ";
        return;
    }
    SAMProtocal p;
    if (!p.decode(bytes)) {
        qCritical() << "SharedReader::processRemoteSAMData decode remote command error! ";
        return;
    }
    if (p.kind == SAMProtocal::Module) {
        // Remembering the status frame also replaces the last reader command, so after a failed
        // attempt the same command can be written again and is not dropped as a repeat.
        lastRemoteFrame = bytes;
        // The third data byte is the status. An answer too short to hold one counts as 0, which is
        // turned into ERROR wherever it ends a read.
        const int sw = p.data.size() >= 3 ? quint8(p.data.at(2)) : 0;
        switch (readerState) {
        case RS::FindCard:
            writeSelectCardCmd();
            return;
        case RS::SelectCard:
            if (sw == 0x90)
                writeReadCardCmd();
            else
                setProcessCode(sw ? sw : int(RS::ERROR));
            return;
        case RS::ReadCard:
        case RS::KeyReadStart:
        case RS::WaitKeyRead:
        case RS::KeyReadEnd:
        case RS::PrereadStart:
        case RS::WaitPreread:
        case RS::PrereadEnd:
            break;
        default:
            qDebug() << "SharedReader::processRemoteSAMData in no handle state";
            return;
        }
        // Counts the status answers of this read. With maxReadCount at 3, the first three failures
        // lead to another attempt and the fourth ends the read.
        ++readCount;
        qInfo().noquote() << readerVersion << " processRemoteSAMData readcard return " << p.data.left(3).toHex()
                          << " count" << readCount << "/" << maxReadCount;
        if (sw == 0x90) {
            // The card block begins after the two leading bytes and the status byte.
            cardData = p.data.mid(3);
            if (readerVersion.contains(QLatin1String("ZV8003(G)"))) {
                qWarning().noquote() << readerVersion << "write card to device delay" << cardWirteDelay;
                // The whole frame, head included, goes to the reader. Only the first piece is
                // written before setProcessCode below, so the remaining pieces may follow after
                // readEnd.
                writeCardInChunks(bytes, 64);
            } else {
                writeToDevice(kSuccessNotice, 1);
            }
            setProcessCode(RS::OperationSuccess);
            return;
        }
        if (readCount > maxReadCount) {
            qCritical() << "read error " << samCount.load();
            // A status of 0 would read as success; it ends the read as a failure.
            setProcessCode(sw ? sw : int(RS::ERROR));
            return;
        }
        // When the reader has finished its phase, the read command is repeated at once. While it
        // is still streaming, only the matching wait state is entered, and relayLocalFrame or
        // prereadStep repeats the command at the end of the phase; writing it earlier would mix
        // old frames with the new step numbers.
        switch (readerState) {
        case RS::ReadCard:
        case RS::KeyReadEnd:
        case RS::PrereadEnd:
            qWarning().noquote() << readerVersion << "read again" << readCount << "sam count " << samCount.load();
            writeReadCardCmd();
            break;
        case RS::KeyReadStart:
            qWarning().noquote() << readerVersion << " need reread, wait key end " << samCount.load();
            setReaderState(RS::WaitKeyRead);
            break;
        case RS::PrereadStart:
            qWarning().noquote() << readerVersion << " need reread, wait preread to end " << samCount.load();
            setReaderState(RS::WaitPreread);
            break;
        default:
            break;
        }
        return;
    }
    // A frame for the reader.
    if (bytes == lastRemoteFrame) {
        qDebug().noquote() << readerVersion << "SharedReader::processRemoteSAMData no send data is equal last"
                           << personalHex(lastRemoteFrame, 7);
        return;
    }
    lastRemoteFrame = bytes;
    // Such a frame is remembered for the repeat check, but it neither reaches the reader nor
    // advances the step.
    if (!p.data.contains(kKeyMarker))
        return;
    // From step 4 the command becomes step 5 and opens the key phase; from step 6 it becomes step
    // 7 and opens the preread. Other steps are written to the reader without a change of state.
    const int step = samCount + 1;
    samCount = qMin(step, kLastStep);
    writeToDevice(bytes, 2);
    if (step == 5)
        setReaderState(RS::KeyReadStart);
    else if (step == 7)
        setReaderState(RS::PrereadStart);
}

// The card data goes to a ZV8003(G) reader in pieces, paced by a timer in this thread: the
// client's thread is never blocked, and the pieces stop when the client (with its reader) goes.
void IDCardSAMDecoder::writeCardInChunks(const QByteArray &bytes, int pieceSize)
{
    // At least one byte per piece, because a size of 0 would remove nothing and never finish.
    m_chunkSize = qMax(1, pieceSize);
    m_chunks = bytes;
    writeNextChunk();
}

void IDCardSAMDecoder::writeNextChunk()
{
    if (m_chunks.isEmpty())
        return;
    // Writes one piece and starts the timer for the next while bytes remain. A frame of 150 bytes
    // in pieces of 64 goes out as 64, 64 and 22 bytes, with cardWirteDelay milliseconds between
    // them.
    const QByteArray piece = m_chunks.left(m_chunkSize);
    m_chunks.remove(0, piece.size());
    writeToDevice(piece, 0);
    if (!m_chunks.isEmpty())
        m_chunkTimer->start(qMax(0, cardWirteDelay));
}

void IDCardSAMDecoder::setParsed(const QJsonObject &object)
{
    // Keeps the object as the latest result and as the result of this read, then publishes it
    // under this decoder, where it stays available until the destructor withdraws it or a newer
    // one is published.
    parsed = object;
    m_readParsed = object;
    publishCloudResult(this, object);
}
