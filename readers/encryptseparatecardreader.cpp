/*
 * Reads an ID card by relaying between the local device and a remote module. startReadIDCard asks
 * the device for a random value while the link connects; once both are there BIND_SAM goes out,
 * followed by READ_CARD. From then on READ_MSG messages carry frames both ways, with state and
 * step deciding how cardChannel treats a device frame, until READ_RESULT brings the card data or a
 * failure. finish ends a read: it stops the timer, returns to Origin and emits readEnd.
 * syncReadIDCard wraps this for a caller that wants to wait.
 */
#include "readers/encryptseparatecardreader.h"

#include "platform/encprotocal.h"
#include "platform/logsetup.h"
#include "platform/samprotocal.h"
#include "platform/zvdevice.h"
#include "readers/cloudresult.h"
#include "readers/idcardsamdecoder.h"
#include "readers/samconnector.h"

#include <QEventLoop>
#include <QMutex>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <atomic>
#include <memory>

namespace {

// Goes to the device exactly as it stands, not through writeEncFrame, once the remote side reports
// success.
const QByteArray kSuccessNotice = QByteArray::fromHex("aaaaaa96690004091d9080");
// The highest value cardChannel lets step reach; a frame at this step ends the preread whatever it
// contains.
constexpr int kLastStep = 44;

// Marks the end of the preread data. Fewer than six bytes do not count as a mark.
bool sixZeros(const QByteArray &data)
{
    return data.size() >= 6 && data.left(6) == QByteArray(6, '\0');
}

} // namespace

EncryptSeparateCardReader::EncryptSeparateCardReader(ZVDevice *device, QObject *parent)
    : CardReader(device, parent)
{
    readTimer = new QTimer(this);
    readTimer->setSingleShot(true);
    readTimer->setInterval(kReadTimeoutMs);
    connect(readTimer, &QTimer::timeout, this, &EncryptSeparateCardReader::onReadTimeout);
    // m_link holds the connector's thread object; the connector itself is reached from here on
    // only through signals and queued calls.
    m_link = std::make_unique<SAMConnectorThread>(this);
    link = m_link->link();
    connect(link, &SAMConnector::connected, this, &EncryptSeparateCardReader::onSamConnected);
    connect(link, &SAMConnector::disconnected, this, &EncryptSeparateCardReader::onSamDisconnected);
    connect(link, &SAMConnector::msgReceived, this, &EncryptSeparateCardReader::onSamMessage);
    connect(this, &EncryptSeparateCardReader::sendMessage, link, &SAMConnector::sendMessage);
    connect(this, &EncryptSeparateCardReader::startDisconnectTimer, link, &SAMConnector::startDisconnectTimer);
    // Without a device nothing is connected, and startReadIDCard refuses with PortError.
    if (device) {
        connect(device, &ZVDevice::receiveCommand, this, &EncryptSeparateCardReader::handleLocalCommand);
        connect(device, &ZVDevice::deviceClosed, this, &EncryptSeparateCardReader::onDeviceClosed);
        connect(this, &EncryptSeparateCardReader::toWriteDevice, device, &ZVDevice::sendCommand);
    }
}

EncryptSeparateCardReader::~EncryptSeparateCardReader()
{
    // The slot identifies its owner by address, so the entry must be gone before this address can
    // belong to another object.
    withdrawCloudResult(this);
    m_link.reset();
}

void EncryptSeparateCardReader::setParam(const QVariantMap &map)
{
    // A call from another thread is queued with its own copy of the map and returns before the
    // values apply. A start queued afterwards by the same thread still finds them set, which
    // syncReadIDCard relies on.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, map] { setParam(map); }, Qt::QueuedConnection);
        return;
    }
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it.key() == QLatin1String("cmsUrl")) {
            // The open link belongs to the old address, so it is closed and a later read connects
            // to the new one. The comparison has to come before url is overwritten.
            if (it.value().toString() != url)
                QMetaObject::invokeMethod(link, "close", Qt::QueuedConnection);
            url = it.value().toString();
        } else if (it.key() == QLatin1String("userName")) {
            userName = it.value().toString();
        } else if (it.key() == QLatin1String("passWord")) {
            passWord = it.value().toString();
        } else if (it.key() == QLatin1String("longConnection")) {
            longConnection = it.value().toInt();
        }
    }
    CardReader::setParam(map);
}

// --- the read -----------------------------------------------------------------------------------

int EncryptSeparateCardReader::startReadIDCard()
{
    // Success means only that the read has begun; its end is announced by readEnd. When another
    // code is returned here, no readEnd follows for this call. It starts a timer, so it has to run
    // in the reader's thread.
    if (!device)
        return PortError;
    qInfo().noquote() << device->deviceName() << " read id card " << readerVersion;
    if (!device->isOpen())
        return PortError;
    // One read at a time: a second start must not clear the data of the one in progress.
    if (state != Origin) {
        qWarning() << "reader state not origin" << state;
        return StateError;
    }
    retryCount = 0;
    cardData.clear();
    prereadMap.clear();
    m_pendingText.clear();
    readTimer->start();
    // The random value and the connection are requested side by side. Whichever arrives last sends
    // BIND_SAM: handleLocalCommand if the link is already open, onSamConnected if the state is
    // already CardReady.
    writeGetRandom();
    if (!linkOpen)
        QMetaObject::invokeMethod(link, "connectRemote", Qt::QueuedConnection, Q_ARG(QString, url));
    return Success;
}

void EncryptSeparateCardReader::writeGetRandom()
{
    qDebug() << "write select card cmd: writeGetRandom";
    // Set before the frame is sent, so that the answer is judged as a random value.
    state = GetRandom;
    step = 2;
    writeEncFrame(2, QByteArray());
}

void EncryptSeparateCardReader::writeEncFrame(int command, const QByteArray &data)
{
    EncProtocal frame;
    frame.commandByte = command;
    frame.data = data;
    if (device)
        device->sendCommand(frame.encode());
}

// For bytes that are already a complete frame; writeEncFrame is the way for a command with its
// data.
void EncryptSeparateCardReader::writeToDevice(const QByteArray &bytes)
{
    qDebug().noquote() << "EncryptSeparateCardReader::writeToDevice " << personalHex(bytes, 7);
    emit toWriteDevice(bytes);
}

QVariantMap EncryptSeparateCardReader::tokens()
{
    // Each call uses up a number: with transNum at 7 the message carries 7 and the next one 8. So
    // call this once per message; sendBindSam draws from the same counter.
    return QVariantMap{{QStringLiteral("transNum"), transNum++},
                       {QStringLiteral("clientToken"), clientToken},
                       {QStringLiteral("terminalToken"), terminalToken},
                       {QStringLiteral("samvID"), samvID}};
}

// Needs the random value of the current read, hence the CardReady condition at both callers. It
// does not use tokens(), because the tokens come with the answer to this message.
void EncryptSeparateCardReader::sendBindSam()
{
    // Carries the password: it goes on the wire only; the link masks it in its log.
    emit sendMessage(QVariantMap{{QStringLiteral("cmd"), QStringLiteral("BIND_SAM")},
                                 {QStringLiteral("role"), QStringLiteral("client")},
                                 {QStringLiteral("name"), userName},
                                 {QStringLiteral("pwd"), passWord},
                                 {QStringLiteral("random"), random},
                                 {QStringLiteral("transNum"), transNum++},
                                 {QStringLiteral("softwareVersion"), QStringLiteral("VIZadive")},
                                 {QStringLiteral("deviceInfo"), readerVersion}});
}

void EncryptSeparateCardReader::sendReadCard()
{
    SAMProtocal frame;
    frame.kind = SAMProtocal::Module;
    // readFP chooses the command here and the header size in finish, so it must not change during
    // a read.
    frame.data = readFP ? QByteArray("\x30\x10", 2) : QByteArray("\x30\x01", 2);
    QVariantMap msg = tokens();
    msg.insert(QStringLiteral("cmd"), QStringLiteral("READ_CARD"));
    msg.insert(QStringLiteral("data"), QString::fromLatin1(frame.encode().toBase64()));
    // From here on device frames go to cardChannel.
    state = ReadCard;
    emit sendMessage(msg);
}

void EncryptSeparateCardReader::sendReadMsg(const QByteArray &data)
{
    QVariantMap msg = tokens();
    msg.insert(QStringLiteral("cmd"), QStringLiteral("READ_MSG"));
    if (!data.isEmpty())
        msg.insert(QStringLiteral("data"), QString::fromLatin1(data.toBase64()));
    // Frames collected over several steps travel together once and are then dropped. Step 3 only
    // stores its frame, so the message sent at step 4 has a preread with the keys 3 and 4 and no
    // data.
    if (!prereadMap.isEmpty()) {
        msg.insert(QStringLiteral("preread"), prereadMap);
        prereadMap.clear();
    }
    emit sendMessage(msg);
}

void EncryptSeparateCardReader::handleLocalCommand(QByteArray data)
{
    EncProtocal frame;
    // A damaged frame is dropped without a change of state and without restarting the timer, so if
    // nothing better follows the read ends by timeout.
    if (frame.check(data) != 0 || !frame.decode(data))
        return;
    switch (state) {
    case GetReaderInfo:
        if (frame.commandByte == 1)
            readerVersion = QString::fromLatin1(frame.data);
        else
            qCritical().noquote() << "protocal cmd not currect" << personalHex(data, 7);
        state = Origin;
        return;
    case GetRandom:
        qDebug().noquote() << "EncryptSeparateCardReader::handleLocalCommand GetRandom resp " << personalHex(frame.data, 3);
        // Any other length ends the read with SelectCardError; nothing is sent to the remote side.
        if (frame.data.size() != 24) {
            qWarning() << "EncryptSeparateCardReader::handleLocalCommand GetRandom error!";
            setProcessCode(SelectCardError);
            return;
        }
        state = CardReady;
        random = QString::fromLatin1(frame.data.toBase64());
        if (linkOpen)
            sendBindSam();
        return;
    case ReadCard:
    case KeyReadStart:
    case WaitKeyRead:
    case KeyReadEnd:
    case PrereadStart:
    case WaitPreread:
    case PrereadEnd:
        // Restarted for each frame, so the timeout limits the silence between two frames and not
        // the length of the whole read.
        readTimer->start();
        cardChannel(data, frame.data);
        return;
    default:
        qWarning() << "recv local cmd B at unknown state " << state;
        qDebug().noquote() << personalHex(frame.data, 3);
        return;
    }
}

void EncryptSeparateCardReader::cardChannel(const QByteArray &frame, QByteArray data)
{
    qDebug().noquote() << readerVersion << "local sam " << step << " data " << personalHex(data, 7);
    const QString key = QString::number(step);
    EncProtocal again;
    // The frame is decoded and encoded again for prereadMap, while steps up to 2 pass on the
    // original bytes.
    again.decode(frame);
    const QString b64 = QString::fromLatin1(again.encode().toBase64());
    if (step <= 2) {
        sendReadMsg(frame);
    } else if (step == 3) {
        prereadMap.insert(key, b64);
        step = 4;
    } else if (step == 4) {
        // Bytes 7 to 22 of the data, written as 32 hex digits; shorter data gives fewer.
        cardDn = QString::fromLatin1(data.mid(7, 16).toHex().toUpper());
        qInfo().noquote() << readerVersion << "SharedReader::processLocalSamData card dn" << personal(cardDn);
        prereadMap.insert(key, b64);
        sendReadMsg(QByteArray());
    } else if (step == 5) {
        // Advanced before sending, so the next device frame is handled as step 6.
        step = 6;
        sendReadMsg(again.encode());
    } else if (step == 6) {
        if (state == Finished) {
            state = Origin;
        } else if (state != WaitKeyRead) {
            // In WaitKeyRead this branch is skipped: the frame belongs to a pass that has to be
            // repeated, so it is neither stored nor sent.
            state = KeyReadEnd;
            prereadMap.insert(key, b64);
            sendReadMsg(QByteArray());
        }
    } else {
        if (step == 11 && !readFP && data.size() > 5) {
            // Clears the fifth byte from the end, index 15 in 20 bytes of data. The frame must be
            // encoded anew from the changed data, because b64 still holds the old bytes.
            data[data.size() - 5] = 0;
            EncProtocal changed;
            changed.commandByte = again.commandByte;
            changed.data = data;
            prereadMap.insert(key, QString::fromLatin1(changed.encode().toBase64()));
            qWarning() << "for not read fp change data";
            qDebug().noquote() << personalHex(data, 7);
        } else {
            prereadMap.insert(key, b64);
        }
        // Up to step 31 each frame is passed on at once. From 32 on this happens only with readFP;
        // otherwise frames stay in prereadMap until some later message takes them along.
        if (step <= 31) {
            sendReadMsg(QByteArray());
        } else {
            if (readFP)
                sendReadMsg(QByteArray());
            // WaitPreread is left as it is, so that the wish for another read survives the end of
            // this pass; step does not advance either.
            if (sixZeros(data) || step == kLastStep) {
                qInfo().noquote() << QString::asprintf("CardReader::handleLocalCommand preread end %d state %d", step,
                                                       int(state));
                if (state == Finished)
                    state = Origin;
                else if (state != WaitPreread)
                    state = PrereadEnd;
                return;
            }
        }
        // 31 becomes 32 and 43 becomes 44; a frame at 44 has already returned above.
        step = qMin(step + 1, kLastStep);
    }
}

// --- the link -------------------------------------------------------------------------------------

void EncryptSeparateCardReader::onSamConnected()
{
    linkOpen = true;
    // A negative longConnection means that no disconnect timer is started.
    if (longConnection >= 0)
        emit startDisconnectTimer(longConnection);
    qInfo() << "EncryptSeparateCardReader::onSamConnected," << state;
    // Text left from an earlier connection must not be joined to the first message of this one.
    m_pendingText.clear();
    if (state == CardReady)
        sendBindSam();
}

void EncryptSeparateCardReader::onSamDisconnected()
{
    // The state is left alone: a read in progress is not ended here but by its timer, unless the
    // exchange resumes first.
    linkOpen = false;
    m_pendingText.clear();
    qInfo() << "EncryptSeparateCardReader::onSamDisconnected," << state;
}

void EncryptSeparateCardReader::onSamMessage(QString msg)
{
    if (longConnection >= 0)
        emit startDisconnectTimer(longConnection);
    // m_pendingText carries text over from one call to the next. Without a message there is
    // nothing to act on yet.
    const std::optional<QJsonObject> message = joinCloudMessage(&m_pendingText, msg.toUtf8(), kMaxPendingText);
    if (!message)
        return;
    const QJsonObject &o = *message;
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    const int code = cloudResultCode(o, QStringLiteral("resultCode"));
    qDebug().noquote() << "EncryptSeparateCardReader::onSamMessage " << cmd << code;
    // In Origin the timer must stay off, or its timeout would announce the end of a read that is
    // not running.
    if (state != Origin)
        readTimer->start();
    if (cmd == QLatin1String("READ_MSG")) {
        writeEncFrame(3, QByteArray::fromBase64(o.value(QStringLiteral("data")).toString().toLatin1()));
    } else if (cmd == QLatin1String("BIND_SAM")) {
        // The caller sees ClaimRemoteSAMVError (105) whatever code the remote side gave; that code
        // appears only in the log.
        if (code != 0) {
            setProcessCode(ClaimRemoteSAMVError);
            return;
        }
        clientToken = o.value(QStringLiteral("clientToken")).toString();
        terminalToken = o.value(QStringLiteral("terminalToken")).toString();
        // Going through QVariant accepts the number as well as the same number written as a
        // string.
        samvID = o.value(QStringLiteral("samvID")).toVariant().toInt();
        qInfo().noquote() << readerVersion << "BIND_SAM success" << samvID;
        // Comes after the tokens are stored, since the message carries them.
        sendReadCard();
    } else if (cmd == QLatin1String("READ_CARD")) {
    } else if (cmd == QLatin1String("PING")) {
        emit sendMessage(QVariantMap{{QStringLiteral("cmd"), QStringLiteral("PONG")}});
    } else if (cmd == QLatin1String("READ_RESULT")) {
        handleReadResult(o);
    } else {
        // READ_CARD has an empty branch above so that it is not reported here. The name is cut to
        // 64 characters to keep the log line short.
        qWarning().noquote() << "not process cmd " << cmd.left(64);
    }
}

void EncryptSeparateCardReader::handleReadResult(const QJsonObject &o)
{
    const int code = cloudResultCode(o, QStringLiteral("resultCode"));
    // A code from the remote side ends the read at once, without counting as an attempt.
    if (code != 0) {
        setProcessCode(code);
        return;
    }
    if (o.contains(QStringLiteral("parsed"))) {
        parsed = o.value(QStringLiteral("parsed")).toObject();
        // Published before the data is handled, so the cloud result is already in place when
        // readEnd is emitted.
        publishCloudResult(this, parsed);
        qDebug().noquote() << "get parsed,0," << personalJson(QString::fromUtf8(QJsonDocument(parsed).toJson(QJsonDocument::Compact)));
    }
    // A message may bring parsed alone; the read then goes on waiting for the data.
    if (!o.contains(QStringLiteral("data")))
        return;
    const QByteArray bytes = QByteArray::fromBase64(o.value(QStringLiteral("data")).toString().toLatin1());
    if (bytes.isEmpty()) {
        qWarning() << "EncryptSeparateCardReader::handle_READ_RESULT remote data is empty ";
        return;
    }
    SAMProtocal frame;
    if (frame.check(bytes) != 0 || !frame.decode(bytes)) {
        qWarning() << "EncryptSeparateCardReader::handle_READ_RESULT decode remote command error! ";
        return;
    }
    ++retryCount;
    qInfo().noquote() << readerVersion << " processRemoteSAMData read card return " << frame.data.left(3).toHex()
                      << " count" << retryCount << "/" << retryLimit;
    // The third byte is the status, and the card data begins after it. 0x90 is 144, the value of
    // OperationSuccess.
    const int sw = frame.data.size() >= 3 ? quint8(frame.data.at(2)) : 0;
    if (sw == 0x90) {
        cardData = frame.data.mid(3);
        writeToDevice(kSuccessNotice);
        setProcessCode(OperationSuccess);
        return;
    }
    // With a retryLimit of 3, three failed results are tolerated and the fourth ends the read. A
    // status of 0 would look like success, so ERROR takes its place.
    if (retryCount > retryLimit) {
        qCritical() << "read error " << step;
        setProcessCode(sw ? sw : int(ERROR));
        return;
    }
    if (state == ReadCard || state == KeyReadEnd || state == PrereadEnd) {
        qWarning().noquote() << readerVersion << "read again" << retryCount << "sam count " << step;
    } else if (state == KeyReadStart) {
        qWarning().noquote() << readerVersion << " need reread, wait key end " << step;
        // The pass under way has to run out first; cardChannel then discards its step 6 frame.
        state = WaitKeyRead;
    } else if (state == PrereadStart) {
        qWarning().noquote() << readerVersion << " need reread, wait preread to end " << step;
        state = WaitPreread;
    }
}

// --- ends -----------------------------------------------------------------------------------------

void EncryptSeparateCardReader::setProcessCode(int code)
{
    qInfo().noquote() << readerVersion << "setProcessCode " << code << ", longConnection " << longConnection;
    // Keeps the low 8 bits only, so 300 is stored as 44; finish still gets the full code.
    processCode = quint8(code);
    onReadEnd(code);
}

void EncryptSeparateCardReader::onReadEnd(int code)
{
    qInfo() << "EncryptSeparateCardReader onReadEnd" << code;
    finish(code);
}

void EncryptSeparateCardReader::finish(int code)
{
    readTimer->stop();
    // Reset before readEnd is emitted, so a receiver can start the next read right away.
    state = Origin;
    resultCode = code;
    // After a failure the blocks still hold the previous card; use them only when the code is
    // OperationSuccess.
    if (code == OperationSuccess) {
        cardBlock = cardData;
        const int header = readFP ? 6 : 4;
        textBlock.clear();
        photoBlock.clear();
        if (cardBlock.size() >= 4) {
            // Both lengths are stored high byte first. 01 00 04 00 means 256 bytes of text and
            // 1024 of photo; without readFP the text starts at byte 4 and the photo at 260. If the
            // data is shorter, mid returns what is there.
            const int textLength = (quint8(cardBlock.at(0)) << 8) | quint8(cardBlock.at(1));
            const int photoLength = (quint8(cardBlock.at(2)) << 8) | quint8(cardBlock.at(3));
            textBlock = cardBlock.mid(header, textLength);
            photoBlock = cardBlock.mid(header + textLength, photoLength);
        }
    }
    emit readEnd(code);
}

void EncryptSeparateCardReader::onReadTimeout()
{
    qWarning() << "EncryptSeparateCardReader::onReadTimeout state" << state;
    finish(ReadTimeout);
}

void EncryptSeparateCardReader::onDeviceClosed()
{
    qInfo().noquote() << "EncryptSeparateCardReader::onDeviceClosed " << (device ? device->deviceName() : QString());
    // Without a read in progress there is no end to announce.
    if (state != Origin)
        finish(TranslateError);
}

// --- the synchronous read ---------------------------------------------------------------------------

QString EncryptSeparateCardReader::syncReadIDCard(QString param)
{
    qInfo().noquote() << "EncryptSeparateCardReader::syncReadIDCard start " << maskedParam(param);
    QVariantMap map;
    if (paramMap(param, &map))
        setParam(map);

    // The read runs in the reader's thread; its end is taken there, with the blocks, into a
    // shared outcome, and this thread waits for it in a local event loop (bounded). The loop is
    // reached only under the outcome's lock, and withdrawn before it goes.
    struct Outcome {
        // Shared ownership keeps this alive for a queued start or a late end that runs after the
        // caller has given up.
        QMutex lock;
        QEventLoop *loop = nullptr;
        int code = -1;
        QByteArray text;
        QByteArray photo;
        void end(int c, const QByteArray &t, const QByteArray &p)
        {
            QMutexLocker guard(&lock);
            // The first end counts; -1 stands for none yet.
            if (code >= 0)
                return;
            code = c;
            text = t;
            photo = p;
            // Queued, because a direct quit before exec() has begun would be lost, while a posted
            // one is handled as soon as the loop runs.
            if (loop)
                QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
        }
    };
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    outcome->loop = &loop;
    const QMetaObject::Connection ended =
        connect(this, &EncryptSeparateCardReader::readEnd, this, [this, outcome](int c) {
            // Runs inside finish, in the reader's thread, and so copies the blocks before another
            // read can replace them.
            outcome->end(c, textBlock, photoBlock);
        }, Qt::DirectConnection);
    QMetaObject::invokeMethod(this, [this, outcome] {
        const int r = startReadIDCard();
        // A refused start emits no readEnd, so the outcome is ended here or the caller would wait
        // for the full time.
        if (r != Success)
            outcome->end(r, {}, {});
    }, QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    bool done = false;
    {
        QMutexLocker guard(&outcome->lock);
        done = outcome->code >= 0;
    }
    // A start refused in the reader's own thread has already ended the outcome, so there is
    // nothing to wait for.
    if (!done) {
        timer.start(kSyncWaitMs);
        loop.exec();
    }
    disconnect(ended);
    int r = -1;
    QByteArray text;
    QByteArray photo;
    {
        QMutexLocker guard(&outcome->lock);
        // The loop lives on this stack; a later end() must not find the pointer.
        outcome->loop = nullptr;
        r = outcome->code;
        text = outcome->text;
        photo = outcome->photo;
    }
    QJsonObject reply;
    // No end came within kSyncWaitMs. Only the waiting stops: the read itself is not cancelled.
    if (r < 0) {
        qWarning() << "wait conditon timeout";
        r = ReadTimeout;
    } else if (r == OperationSuccess) {
        // The text is UTF-16, two bytes to a character, so 256 bytes give 128 characters.
        reply.insert(QStringLiteral("wzInfo"),
                     QString::fromUtf16(reinterpret_cast<const char16_t *>(text.constData()), text.size() / 2));
        reply.insert(QStringLiteral("zpWlt"), QString::fromLatin1(photo.toBase64()));
        // 144 becomes 0, the one result for which parseData builds a record.
        r = Success;
    }
    reply.insert(QStringLiteral("result"), r);
    reply.insert(QStringLiteral("errorMsg"), errorText(r));
    return replyText(reply);
}
