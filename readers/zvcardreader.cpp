/*
 * Drives card reads on a ZVDevice as a state machine. startRead claims the reader; a local read
 * then advances from FindCard over SelectCard to ReadCard as handleLocalCommand receives each
 * answer, while a cloud read is run by the decoder, which reports back through signals. Answers,
 * refused frames, a closed device and timeouts end a running read in onReadEnd, which stores an
 * Outcome under the read's number, returns the state to Origin and emits readEnd. The synchronous
 * reads wait for that signal in a local event loop. Opening a USB reader, starting a code scan and
 * a small store of read results stand beside this machine.
 */
#include "readers/zvcardreader.h"

#include "platform/appconfig.h"
#include "platform/httpdownload.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/qusbdevice.h"
#include "platform/samprotocal.h"
#include "platform/zvhiddevice.h"
#include "readers/idcardsamdecoder.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QtDebug>

namespace {

// Bounds the whole wait of syncRead, whereas readTimer bounds one step at a time.
constexpr int kSyncReadWaitMs = 10000;
// Used for the direct exchanges of both readCardNo and startCodeScan.
constexpr int kCardNoWaitMs = 2000;

// The size is explicit because frames may hold zero bytes: 09 10 00 01 taken as a C string would
// end after two bytes.
QByteArray bytes(const char *data, int size)
{
    return QByteArray(data, size);
}

bool startsWith(const QString &text, const char *prefix)
{
    return text.toLatin1().startsWith(prefix);
}

// The program's configuration file ("etc/cardhub.ini", "etc/idstation.ini" of the Windows
// programs): the one found at start, whatever the working directory.
QString settingsFile()
{
    return foundConfigFile();
}

// Whether a cloud read asks the cloud card cache first ("useCache" of the group `reader`).
bool cardCacheEnabled()
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("reader/useCache"), false).toBool();
}

} // namespace

// Qt looks up the argument types of queued signals by name, so the type is registered under both
// spellings. Calling this from each constructor is harmless, as registering again changes nothing.
void ZVCardReader::registerMetaTypes()
{
    qRegisterMetaType<ZVCardReader::ReaderState>("ZVCardReader::ReaderState");
    qRegisterMetaType<ZVCardReader::ReaderState>("CardReader::ReaderState");
}

ZVCardReader::ZVCardReader(ZVDevice *device, QObject *parent) : CardReader(device, parent)
{
    registerMetaTypes();
    // readTimer lives in this thread; setReaderState compares against the id to decide whether it
    // may start the timer directly.
    creatorThreadId = QThread::currentThreadId();
    connectDevice(device);
    decoder = new IDCardSAMDecoder(this);
    qInfo().noquote() << "toWriteDevice,0,connect" << (device ? device->deviceName() : QString());
    if (device)
        connect(decoder, &IDCardSAMDecoder::toWriteDevice, device, &ZVDevice::sendCommand);
    connect(decoder, &IDCardSAMDecoder::readEnd, this, &ZVCardReader::onReadEnd);
    connect(decoder, &IDCardSAMDecoder::readerStateChanged, this, &ZVCardReader::setReaderState);
    createTimer();
    setReaderState(Origin);
    // The firmware expects this text once from every host that takes the reader over.
    emit decoder->toWriteDevice(QByteArrayLiteral("9e3b71c0d5fa4826"));
    decoder->readerVersion = readerVersion;
    // The emitting thread waits until the slot has run. Emitting from the reader's own thread
    // would deadlock, so setReaderState emits this only when it runs in another thread.
    connect(this, &ZVCardReader::startTimerOtherThread, this, &ZVCardReader::onTimerOtherThread,
            Qt::BlockingQueuedConnection);
    if (isExtendedModel())
        writeFrame(bytes("\x09\x10\x00\x01", 4));
    qInfo().noquote() << "zv card reader create" << readerVersion;
}

// Starts without a device, so nothing is connected to one here; openDevice makes those connections
// once it has found a reader.
ZVCardReader::ZVCardReader(QObject *parent) : CardReader(parent)
{
    registerMetaTypes();
    creatorThreadId = QThread::currentThreadId();
    decoder = new IDCardSAMDecoder(this);
    connect(decoder, &IDCardSAMDecoder::readEnd, this, &ZVCardReader::onReadEnd);
    connect(decoder, &IDCardSAMDecoder::readerStateChanged, this, &ZVCardReader::setReaderState);
    createTimer();
    qInfo() << "setReaderState,ZVCardReader::Origin,3";
    setReaderState(Origin);
    connect(this, &ZVCardReader::startTimerOtherThread, this, &ZVCardReader::onTimerOtherThread,
            Qt::BlockingQueuedConnection);
}

// Deletes only a device that openDevice created; one passed to the constructor stays the caller's.
// Disconnecting first keeps signals sent during the deletion from reaching a reader that is being
// destroyed.
ZVCardReader::~ZVCardReader()
{
    if (m_ownsDevice && device) {
        device->disconnect(this);
        delete device;
        device = nullptr;
    }
}

// Covers only the signals from the device to the reader. The opposite direction, toWriteDevice to
// sendCommand, is connected separately by the code that calls this.
void ZVCardReader::connectDevice(ZVDevice *dev)
{
    if (!dev)
        return;
    connect(dev, &ZVDevice::receiveCommand, this, &ZVCardReader::handleLocalCommand);
    connect(dev, &ZVDevice::deviceClosed, this, &ZVCardReader::onDeviceClosed);
    connect(dev, &ZVDevice::commandRefused, this, &ZVCardReader::onCommandRefused);
}

void ZVCardReader::createTimer()
{
    readTimer = new QTimer(this);
    readTimer->setSingleShot(true);
    connect(readTimer, &QTimer::timeout, this, &ZVCardReader::onReadTimeout);
}

// Applies to FindCard and SelectCard separately, since the timer is restarted at each state. With
// 300 ms for each of them and 3000 ms for ReadCard, a local read outside the service profile has
// at most about 3.6 s of step time.
int ZVCardReader::findStepTimeoutMs()
{
    return profile() == Profile::Service ? 1500 : 300;
}

int ZVCardReader::readStepTimeoutMs()
{
    return profile() == Profile::Service ? 8000 : 3000;
}

// Wider than isCloudModel: a version starting with "YR" is extended, yet is read locally.
bool ZVCardReader::isExtendedModel() const
{
    return startsWith(readerVersion, "ZV8003") || startsWith(readerVersion, "DO8010")
        || startsWith(readerVersion, "YR");
}

// Decides in startRead whether the decoder runs the read. The prefix also covers "ZV8003(G)",
// which is tested on its own elsewhere.
bool ZVCardReader::isCloudModel() const
{
    return startsWith(readerVersion, "ZV8003") || startsWith(readerVersion, "DO8010");
}

// Wraps the payload in a Module frame. Without a device nothing is sent and the caller is not
// told, so callers that need an error must test device themselves.
void ZVCardReader::writeFrame(const QByteArray &data)
{
    if (!device)
        return;
    SAMProtocal p;
    p.kind = SAMProtocal::Module;
    p.data = data;
    device->sendCommand(p.encode());
}

// --- settings and simple operations ----------------------------------------------------------

void ZVCardReader::setParam(const QVariantMap &map)
{
    // The decoder takes its settings in its own thread, ahead of any read started after this.
    decoder->setParams(map);
    CardReader::setParam(map);
}

QString ZVCardReader::getReaderVersion()
{
    return readerVersion;
}

// Like the next two calls, answers an empty string when there is no device.
QString ZVCardReader::readICCID()
{
    return device ? device->readICCID() : QString();
}

QString ZVCardReader::readIMSI()
{
    return device ? device->readIMSI() : QString();
}

QString ZVCardReader::sendApduList(const QString &apdus)
{
    return device ? device->sendApduList(apdus) : QString();
}

QString ZVCardReader::getCardDn()
{
    return decoder->cardDn;
}

// The same frame that syncRead sends by itself after a good read in the service profile on
// extended models.
void ZVCardReader::notifyReadSuccess()
{
    writeFrame(bytes("\x09\x0E\x01", 3));
}

// --- the read ----------------------------------------------------------------------------------

void ZVCardReader::setReaderState(ZVCardReader::ReaderState value)
{
    // Stored before the signal goes out, so a slot that looks at the state already sees the new
    // value.
    state = value;
    emit readerStateChanged(value);
    // Cloud reads switch the timers off in startRead; their states are still stored and announced,
    // but no step timer is started.
    if (!readTimersEnabled || !readTimer)
        return;
    int msec = 0;
    const bool service = profile() == Profile::Service;
    if (value == FindCard || value == SelectCard) {
        msec = findStepTimeoutMs();
        if (service)
            qDebug() << "setReaderState,2,value=" << value;
        else
            qDebug() << "readTimeout,start,300,3," << value;
    } else if (value == ReadCard) {
        msec = readStepTimeoutMs();
        if (service)
            qDebug() << "setReaderState,3,value=" << value;
        else
            qDebug() << "readTimeout,start,3000,4," << value;
    } else {
        // States other than the three read steps start no timer. They do not stop a running one
        // either; onReadEnd does that.
        return;
    }
    // A QTimer can be started only from the thread it lives in, so another thread hands the start
    // over by signal and waits for it.
    if (QThread::currentThreadId() == creatorThreadId)
        readTimer->start(msec);
    else
        emit startTimerOtherThread(msec);
}

void ZVCardReader::onTimerOtherThread(int msec)
{
    qDebug() << "onTimerOtherThread,msec=" << msec;
    readTimer->start(msec);
}

int ZVCardReader::startReadIDCard()
{
    return startRead(nullptr);
}

// Success means only that the read is under way; its result comes later with readEnd. Any other
// code means that no read was started and no readEnd follows for this call. `number`, if given,
// receives the number that the stored Outcome will carry.
int ZVCardReader::startRead(quint64 *number)
{
    hasPhycard = false;
    fromCache = false;
    if (!device) {
        qWarning() << "startReadIDCard:PortError";
        return PortError;
    }
    qInfo().noquote() << device->deviceName() << " startReadIDCard:read id card " << readerVersion;
    if (!device->isOpen())
        return PortError;
    // The local read claims the reader at once, so that two starts from different threads can
    // never both go on; the cloud read is claimed by its decoder's first step.
    int expected = Origin;
    const bool local = !isCloudModel();
    if (local ? !state.compare_exchange_strong(expected, FindCard) : state != Origin) {
        qWarning() << "reader state not origin,  " << ReaderState(state.load());
        return StateError;
    }
    // A new read: nothing of the last card may reach this one's record.
    const quint64 read = ++m_readNumber;
    // Handed out before any command is sent, because the read can end before this method returns
    // and syncRead must be able to recognise that end.
    if (number)
        *number = read;
    wzData.clear();
    wltData.clear();
    cardBlock.clear();
    textBlock.clear();
    photoBlock.clear();
    cachedCard = QJsonObject();
    if (local) {
        // Local reads use the decoder's buffer too: handleLocalCommand puts the card data there
        // and onReadEnd takes it out, so old data has to go first.
        decoder->cardData.clear();
        // The state is set before the command goes out, so that an answer arriving at once in
        // the reader's thread finds the step it answers.
        setReaderState(FindCard);
        writeFrame(bytes("\x20\x01", 2));
        return Success;
    }

    readTimersEnabled = false;
    const QString phyId = device->phyID();
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reader"));
    const bool useCache = settings.value(QStringLiteral("useCache"), false).toBool();
    // A missing or empty option is written back as false, the value already used for this read.
    if (settings.value(QStringLiteral("useCache")).toString().isEmpty())
        writeBackSetting(settings, QStringLiteral("useCache"), false);
    // Outside the service profile only "ZV8003(G)" readers go on to the cache query; other cloud
    // models go straight to the decoder.
    if (profile() != Profile::Service) {
        qInfo().noquote() << "this->readerVersion:" << readerVersion;
        if (!startsWith(readerVersion, "ZV8003(G)"))
            return decoder->readIDCard();
        qInfo() << " into ZV8003G";
    }
    if (useCache) {
        qInfo().noquote() << "ZVCardReader::startReadIDCard,phy_id=" << personal(phyId);
        // WltUnpackError stands for a cache hit here, not for a photo failure. The decoder is not
        // started, the state stays Origin and the card is left in cachedCard.
        if (!phyId.isEmpty() && queryCardCache(phyId) == WltUnpackError)
            return WltUnpackError;
    }
    return decoder->readIDCard();
}

// Asks the cloud cache for the card with this physical id and blocks until the answer is there.
// Success means that the card was not found and must be read; WltUnpackError means that cachedCard
// holds it.
int ZVCardReader::queryCardCache(const QString &phyId)
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reader"));
    const QString cms = settings.value(QStringLiteral("cmsUrl"), QString::fromLatin1(kDefaultCmsUrl)).toString();
    qInfo().noquote() << "ZVCardReader::startReadIDCard,httpaddr=" << logUrl(cms);
    const QString address = cloudHttpAddress(cms, QStringLiteral("queryIdCard"));
    qInfo().noquote() << "ZVCardReader::startReadIDCard,postAdress=" << logUrl(address);
    QJsonObject body;
    body.insert(QStringLiteral("cloudReadCert"), QString());
    body.insert(QStringLiteral("phy_id"), phyId);
    body.insert(QStringLiteral("reader_mac"), QString());
    body.insert(QStringLiteral("user_name"), QStringLiteral("quildo"));
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Indented);
    // The physical id is the card's: shown as checkphyID shows it.
    qInfo().noquote() << "ZVCardReader::startReadIDCard,phy_id=" << personal(phyId);
    qDebug().noquote() << "ZVCardReader::startReadIDCard,jsonData=" << personalJson(QString::fromUtf8(json));
    const QByteArray answer = downloadFileFromURL(address, json, -1);
    qDebug().noquote() << "ZVCardReader::startReadIDCard,result=" << clientMessage(answer);
    const QJsonObject reply = QJsonDocument::fromJson(answer).object();
    // Only a JSON boolean true counts as a hit. A failed download or an answer that is not JSON
    // parses to an empty object, so it ends here too and the normal read goes on.
    if (reply.value(QStringLiteral("success")) != QJsonValue(true))
        return Success;
    qInfo() << "json[phy_id]==phy_id";
    cachedCard = reply.value(QStringLiteral("data")).toObject();
    hasPhycard = true;
    fromCache = true;
    return WltUnpackError;
}

// For a step that did not give the status it needs. Passing OperationSuccess on would make
// onReadEnd treat the read as complete, so the step's own error code takes its place; other
// statuses pass unchanged.
void ZVCardReader::endStep(int status, int stepCode)
{
    onReadEnd(status == OperationSuccess ? stepCode : status);
}

// Sorts an incoming frame: card channel frames go to the decoder, scan messages to sendReaderMsg,
// and the rest are answers that advance or end the current step. An answer's payload is two
// leading bytes, a status byte, then the data from byte 3 on.
void ZVCardReader::handleLocalCommand(QByteArray data)
{
    if (device)
        decoder->phyId = device->phyID();
    qDebug() << "handleLocalCommand,index=0";
    SAMProtocal frame;
    // A damaged frame is dropped without ending the step; for a local read the step timer then
    // decides.
    if (frame.check(data) != 0 || !frame.decode(data))
        return;
    qDebug() << "handleLocalCommand,index=1,type=" << frame.kind;
    if (frame.kind == SAMProtocal::CardChannel) {
        // The decoder gets the whole raw frame, not the decoded payload.
        decoder->processLocalSamData(data);
        return;
    }
    const QByteArray payload = frame.data;
    const bool service = profile() == Profile::Service;
    // A scanned code may arrive at any time, so it is handled before the step logic and leaves a
    // running read alone. The code text starts after the three marker bytes.
    if (service && payload.startsWith(bytes("\x09\x13\x90", 3))) {
        qDebug().noquote() << "handleLocalCommand,scancode=" << personalHex(payload, 3);
        QJsonObject msg;
        msg.insert(QStringLiteral("cmd"), QStringLiteral("scanCode"));
        msg.insert(QStringLiteral("codeData"), QString::fromUtf8(payload.mid(3)));
        msg.insert(QStringLiteral("errorMsg"), QStringLiteral("成功"));
        msg.insert(QStringLiteral("statuCode"), 1);
        emit sendReaderMsg(replyText(msg));
        return;
    }
    // The scan ended without a code. statuCode 2 tells this from 1, a scanned code, and from the 0
    // and -1 that startCodeScan answers.
    if (service && payload.startsWith(bytes("\x09\x3C\x41", 3))) {
        qDebug().noquote() << "handleLocalCommand,scancode=" << payload.toHex(' ');
        QJsonObject msg;
        msg.insert(QStringLiteral("cmd"), QStringLiteral("scanCode"));
        msg.insert(QStringLiteral("errorMsg"), QStringLiteral("扫码超时"));
        msg.insert(QStringLiteral("statuCode"), 2);
        emit sendReaderMsg(replyText(msg));
        return;
    }
    qDebug().noquote() << "handleLocalCommand,index=2,version" << readerVersion;
    if (startsWith(readerVersion, "ZV8003(G)")) {
        qDebug().noquote() << readerVersion << " loacl data " << personalHex(data.left(qMin(data.size(), 65)), 10);
        if (payload.startsWith(bytes("\x20\x11\x90", 3))) {
            // The notice changes the state only when no read is running; during a read it is
            // logged and dropped, so it cannot disturb the step.
            if (state == Origin)
                decoder->setReaderState(CardReady);
            else
                qInfo() << "receive select card , reader state not origin,  " << ReaderState(state.load());
            return;
        }
    }
    if (payload.size() < 3) {
        // Not an answer of any step: without its status byte it cannot end or advance one.
        qWarning().noquote() << readerVersion << "handleLocalCommand short frame, length" << payload.size();
        return;
    }
    const int status = quint8(payload.at(2));
    qDebug().noquote() << readerVersion << "handleLocalCommand code " << status;
    // Loaded once, so that the check below and the switch judge the same step even if another
    // thread changes the state meanwhile.
    const ReaderState now = ReaderState(state.load());
    // Answers to the read steps begin with 00 00. Without this test a payload such as 09 0E 90
    // arriving in SelectCard would pass for a good selection, because only its third byte is
    // looked at later.
    const bool ours = payload.at(0) == 0 && payload.at(1) == 0;
    if ((now == FindCard || now == SelectCard || now == ReadCard) && !ours) {
        qWarning().noquote() << "ZVCardReader::handleLocalCommand " << now << " receive unexpecet data ";
        qDebug().noquote() << personalHex(payload, 3);
        return;
    }
    switch (now) {
    case CheckVersion:
        // The version is the text after the status byte. On any other status the known version
        // stays, and the state returns to Origin in both cases.
        if (status == 0x90)
            readerVersion = QString::fromLatin1(payload.mid(3));
        if (!service)
            qInfo() << "setReaderState,ZVCardReader::Origin,8";
        setReaderState(Origin);
        break;
    case FindCard:
        // The search reports a found card with 0x9F, unlike the 0x90 of the later steps. With
        // continueRead set any status leads on to the selection, so a failure then shows up only
        // in the card read.
        if (status == 0x9F || continueRead) {
            setReaderState(SelectCard);
            writeFrame(bytes("\x20\x02", 2));
        } else {
            endStep(status, FindCardError);
        }
        break;
    case SelectCard:
        if (status == 0x90 || continueRead) {
            setReaderState(ReadCard);
            writeFrame(bytes("\x30\x01", 2));
        } else {
            qWarning() << "select card error " << status;
            endStep(status, SelectCardError);
        }
        break;
    case ReadCard:
        // Card data is taken over only with status 0x90; any status ends the read and becomes its
        // code.
        if (status == 0x90)
            decoder->cardData = payload.mid(3);
        onReadEnd(status);
        break;
    default:
        break;
    }
}

// Common end of a read, which may be reached from the reader's thread or another one. The order
// matters: stop the timer, build and store the outcome, return to Origin, then announce the end.
void ZVCardReader::onReadEnd(int code)
{
    qInfo() << "ZVCardReader onReadEnd" << code;
    if (state == Origin) {
        // No read is running: an end from a late timer or a stale notice has nothing to end.
        qWarning() << "ZVCardReader onReadEnd without a running read";
        return;
    }
    // A QTimer can be stopped only from its own thread; from any other thread the stop is queued
    // there.
    if (QThread::currentThread() == readTimer->thread())
        readTimer->stop();
    else
        QMetaObject::invokeMethod(readTimer, "stop", Qt::QueuedConnection);
    Outcome outcome;
    outcome.read = m_readNumber;
    outcome.code = code;
    if (code == OperationSuccess) {
        cardBlock = decoder->cardData;
        // The block starts with two big-endian lengths, text then photo, followed by two more
        // bytes when readFP is set. With 01 00 04 00 the text has 256 bytes and the photo 1024;
        // the text starts at byte 4 and the photo at byte 260, or at 6 and 262 with readFP. A
        // block that is too short gives shortened parts, since mid stops at the end.
        const int header = decoder->readFP ? 6 : 4;
        if (cardBlock.size() >= 4) {
            const int textLength = (quint8(cardBlock.at(0)) << 8) | quint8(cardBlock.at(1));
            const int photoLength = (quint8(cardBlock.at(2)) << 8) | quint8(cardBlock.at(3));
            wzData = cardBlock.mid(header, textLength);
            wltData = cardBlock.mid(header + textLength, photoLength);
        }
        outcome.text = wzData;
        outcome.photo = wltData;
        if (isCloudModel())
            outcome.cloudResult = decoder->readParsed();
    }
    resultCode = code;
    if (profile() != Profile::Service) {
        textBlock = wzData;
        photoBlock = wltData;
        qInfo() << "setReaderState,ZVCardReader::Origin,7";
    }
    {
        QMutexLocker lock(&m_outcomeLock);
        m_outcome = outcome;
    }
    // Origin only once the outcome is stored: a read started from now on cannot meet this one's.
    setReaderState(Origin);
    // Emitted last, so a slot can fetch the outcome or start the next read at once.
    emit readEnd(code);
}

void ZVCardReader::onCommandRefused(QByteArray data)
{
    // The step's request never reached the reader, so no answer will end the step: the read
    // ends now as the device being busy.
    const ReaderState now = ReaderState(state.load());
    // Repeats the request bytes that startRead and handleLocalCommand send for each step; a change
    // there must be made here too.
    const QByteArray step = now == FindCard     ? bytes("\x20\x01", 2)
                            : now == SelectCard ? bytes("\x20\x02", 2)
                            : now == ReadCard   ? bytes("\x30\x01", 2)
                                                : QByteArray();
    // A refused frame that is not the current step's request, such as the success notice 09 0E 01,
    // does not end the read.
    if (step.isEmpty() || !ZVDevice::frameCarries(data, step))
        return;
    qWarning().noquote() << "ZVCardReader::onCommandRefused" << now << personalHex(data, 10);
    onReadEnd(DeviceBusy);
}

void ZVCardReader::onDeviceClosed()
{
    if (profile() == Profile::Service)
        qInfo().noquote() << "CardReader::onDeviceClosed" << (device ? device->deviceName() : QString());
    else
        qInfo() << "ZVCardReader::onDeviceClosed";
    // A close announced after the device was opened again (the synchronous reads reopen it
    // before each read) ends nothing.
    if (state == Origin || (device && device->isOpen()))
        return;
    onReadEnd(TranslateError);
}

void ZVCardReader::onReadTimeout()
{
    qWarning() << "ZVCardReader::onReadTimeout state" << ReaderState(state.load());
    onReadEnd(ReadTimeout);
}

// --- synchronous reads -------------------------------------------------------------------------

QString ZVCardReader::syncRead(const QString &param, bool withParams, bool compact,
                               std::optional<QJsonObject> *cloudResult)
{
    // Body of all the synchronous reads. withParams marks the syncReadIDCard forms, which take
    // settings, and compact the syncReadCard forms.
    const bool service = profile() == Profile::Service;
    if (withParams)
        qInfo().noquote() << "ZVCardReader::syncReadIDCard start " << maskedParam(param);
    else
        qInfo() << "ZVCardReader::syncReadIDCard start ";
    if (service && device)
        device->reopenDevice();
    QVariantMap map;
    if (withParams && paramMap(param, &map))
        setParam(map);
    // The cloud card cache is asked for the card by its physical id: it must be the id of the
    // card on the reader now, not of the one read before.
    if (device && (!withParams || !service || (isCloudModel() && cardCacheEnabled())))
        device->checkphyID();

    QJsonObject reply;
    bool success = false;
    int r = 0;
    {
        // Lets one synchronous read at a time through; another thread waits here until the first
        // has its outcome.
        QMutexLocker lock(&readMutex);
        // The wait is in place before the read starts, so its end cannot slip by; it listens
        // for this read's end only, and goes with the loop.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // Zero means that startRead has not given a number yet; until then `ended` answers false
        // whatever outcome is stored.
        quint64 mine = 0;
        auto ended = [this, &mine] {
            QMutexLocker outcomeLock(&m_outcomeLock);
            return mine != 0 && m_outcome.read == mine;
        };
        // With the loop as context the lambda runs in the waiting thread, even when readEnd is
        // emitted in another one.
        connect(this, &ZVCardReader::readEnd, &loop, [&] {
            if (ended())
                loop.quit();
        });
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        r = startRead(&mine);
        if (!service)
            qInfo() << "syncReadIDCard1111111111";
        if (r == Success) {
            if (!service) {
                qInfo() << "into r == ErrorCode::Success";
                readStartTime = QTime::currentTime();
                qInfo().noquote() << "ZVCardReader::syncReadIDCard startRead: " << readStartTime.toString();
            }
            // The read may already have ended inside startRead, and a quit before exec has no
            // effect, so this is checked first. An end from another thread after the check is
            // queued and delivered once the loop runs.
            if (!ended()) {
                timer.start(kSyncReadWaitMs);
                loop.exec();
            }
            Outcome outcome;
            bool done = false;
            {
                QMutexLocker outcomeLock(&m_outcomeLock);
                // The number is compared again under the lock, because the loop may have ended by
                // the timer; without a match the result is ReadTimeout.
                if (m_outcome.read == mine) {
                    outcome = m_outcome;
                    done = true;
                }
            }
            if (!done) {
                qWarning() << "wait conditon timeout";
                r = ReadTimeout;
            } else {
                r = outcome.code;
                if (r == OperationSuccess) {
                    const QString text = QString::fromUtf16(
                        reinterpret_cast<const char16_t *>(outcome.text.constData()), outcome.text.size() / 2);
                    const QString photo = QString::fromLatin1(outcome.photo.toBase64());
                    // idstation's window takes the blocks from the reader's members.
                    if (service) {
                        reply.insert(QStringLiteral("wzInfo"), text);
                        reply.insert(QStringLiteral("zpWlt"), photo);
                    }
                    // Written only for a read that succeeded; otherwise the caller's value stays
                    // as it was.
                    if (cloudResult)
                        *cloudResult = outcome.cloudResult;
                    if (compact) {
                        qDebug().noquote() << "ZVCardReader::syncReadIDCard,4,wzInfo= " << personal(text);
                        qDebug().noquote() << "ZVCardReader::syncReadIDCard,5,zpWlt= " << personal(photo);
                    } else if (!service) {
                        qDebug().noquote() << "wzInfo:" << personal(text);
                        qDebug().noquote() << "zpWlt:" << personal(photo);
                    }
                    success = true;
                    r = Success;
                }
            }
        }
        if (!service)
            qInfo() << "syncReadIDCard2222222222";
    }
    if (!service) {
        lastReadOk = r == Success ? 1 : 0;
        qInfo() << "syncReadIDCard33333333";
    }
    reply.insert(QStringLiteral("result"), r);
    reply.insert(QStringLiteral("errorMsg"), errorText(r));
    if (compact && r == ReadTimeout)
        reply.insert(QStringLiteral("resultFlag"), QStringLiteral("12104"));
    const QString text = replyText(reply, compact);
    if (compact)
        qDebug().noquote() << "ZVCardReader::syncReadIDCard,6,buf= " << personalJson(text);
    // Sent only after a card was really read: a cache hit leaves `success` false, so no notice
    // goes out for it.
    if (service && success && isExtendedModel())
        writeFrame(bytes("\x09\x0E\x01", 3));
    if (!service)
        qInfo() << "ZVCardReader::syncReadIDCard end " << r;
    return text;
}

QString ZVCardReader::syncReadIDCard(QString param)
{
    return syncRead(param, true, false, nullptr);
}

QString ZVCardReader::syncReadIDCard(const QString &param, std::optional<QJsonObject> *cloudResult)
{
    return syncRead(param, true, false, cloudResult);
}

QString ZVCardReader::syncReadCard()
{
    return syncRead(QString(), false, true, nullptr);
}

QString ZVCardReader::syncReadCard(std::optional<QJsonObject> *cloudResult)
{
    return syncRead(QString(), false, true, cloudResult);
}

// A direct exchange outside the state machine: it starts no step and emits no readEnd.
QString ZVCardReader::readCardNo(QString param)
{
    QVariantMap map;
    if (paramMap(param, &map))
        setParam(map);
    int r = TranslateError;
    QJsonObject reply;
    SAMProtocal p;
    p.data = bytes("\x06\x01", 2);
    if (!device) {
        r = PortError;
    } else if (device->sendAndRecvProtocal(&p, kCardNoWaitMs) && p.data.size() >= 3) {
        const int status = quint8(p.data.at(2));
        qInfo() << "result " << status;
        qDebug().noquote() << " recv data " << personalHex(p.data, 3);
        if (status == 0x90) {
            reply.insert(QStringLiteral("cardNo"), QString::fromLatin1(p.data.mid(3).toHex().toUpper()));
            r = Success;
        } else {
            r = status;
        }
    }
    reply.insert(QStringLiteral("result"), r);
    reply.insert(QStringLiteral("errorMsg"), errorText(r));
    return replyText(reply);
}

// --- the desktop profile's own device ------------------------------------------------------------

int ZVCardReader::openDevice(const QString &param)
{
    // The first successful call searches for a reader and keeps it; later calls reopen that same
    // device and ignore the ids in `param`.
    qInfo().noquote() << "ZVCardReader::openDevice start " << maskedParam(param);
    if (!device) {
        const QJsonObject o = QJsonDocument::fromJson(param.toUtf8()).object();
        QStringList vp;
        if (!o.contains(QStringLiteral("VP"))) {
            vp = QStringList{QStringLiteral("VID_0483&PID_5750"), QStringLiteral("VID_0483&PID_5751"),
                             QStringLiteral("VID_0483&PID_5752"), QStringLiteral("VID_5000&PID_0500"),
                             QStringLiteral("VID_2015&PID_0008")};
        } else {
            // A VP that is empty or not an array leaves the list empty, which ends in PortError
            // below; the built-in ids apply only when VP is absent.
            for (const QJsonValue &v : o.value(QStringLiteral("VP")).toArray())
                vp << v.toString();
        }
        if (vp.isEmpty()) {
            qWarning() << "ZVCardReader::openDevice param error";
            return PortError;
        }
        QUsbDevice::IdList present;
        if (!QUsbDevice::getDevices(present)) {
            qWarning() << "ZVCardReader::openDevice QUsbDevice::getDevices error";
            return PortError;
        }
        static const QRegularExpression pattern(QStringLiteral("^.*VID_([A-Fa-f0-9]{4})&PID_([A-Fa-f0-9]{4}).*$"));
        // The connected devices form the outer loop, so their order decides which reader is tried
        // first, not the order of the id list. The first one that opens is taken.
        for (const QUsbDevice::Id &id : present) {
            for (const QString &entry : vp) {
                const QRegularExpressionMatch m = pattern.match(entry);
                // Ids are compared as hexadecimal numbers, so the case of their digits does not
                // matter: "VID_0483&PID_5750" matches vid 0x0483 and pid 0x5750.
                if (!m.hasMatch() || m.captured(1).toUShort(nullptr, 16) != id.vid
                    || m.captured(2).toUShort(nullptr, 16) != id.pid)
                    continue;
                qInfo().noquote() << "try open ZVHidDevice  " << entry;
                auto *candidate = new ZVHidDevice(id);
                if (candidate->openDevice()) {
                    device = candidate;
                    // The candidate has no parent, so this flag is what makes the destructor
                    // delete it. The connections are made only here and not on a reopen, where a
                    // second set would deliver each frame twice.
                    m_ownsDevice = true;
                    connectDevice(device);
                    connect(decoder, &IDCardSAMDecoder::toWriteDevice, device, &ZVDevice::sendCommand);
                    break;
                }
                candidate->deleteLater();
            }
            if (device)
                break;
        }
        if (!device) {
            qWarning() << "ZVCardReader::openDevice no device";
            return PortError;
        }
    } else if (!device->openDevice()) {
        qWarning() << "ZVCardReader::openDevice again error";
        return PortError;
    }
    // Done after a first open and after a reopen alike; the decoder holds its own copy of the
    // version, which has to follow.
    readerVersion = device->version();
    decoder->readerVersion = readerVersion;
    setReaderState(Origin);
    qInfo() << "ZVCardReader::openDevice success";
    return Success;
}

// --- code scanning ------------------------------------------------------------------------------

QString startCodeScan(ZVDevice *device, QVariantMap reply, const QString &scanCodeText)
{
    // A code text that is already there is returned as it is, without contacting the device.
    if (!scanCodeText.isEmpty())
        return scanCodeText;
    SAMProtocal p;
    p.data = bytes("\x09\x3C\x01", 3);
    const bool exchanged = device && device->sendAndRecvProtocal(&p, kCardNoWaitMs);
    int statuCode = -1;
    // 09 3C 90 only confirms that scanning has begun. The code or the scan timeout comes later as
    // a frame of its own, which handleLocalCommand reports, hence the switch to asynchronous
    // reading.
    if (exchanged && p.data.startsWith(bytes("\x09\x3C\x90", 3))) {
        device->setAsyncRead(true);
        statuCode = 0;
    }
    qInfo().noquote() << "ZVCardReader::scanCode,res=" << (exchanged ? "true" : "false") << ",resCode=" << statuCode
                      << ",data=" << (exchanged ? personalHex(p.data, 3) : QString());
    // Status 0 tells the caller to wait for the code; -1 covers a missing device, a failed
    // exchange and a refused start.
    reply.insert(QStringLiteral("errorMsg"), statuCode != 0 ? QStringLiteral("扫码失败") : QStringLiteral("等待扫码"));
    reply.insert(QStringLiteral("statuCode"), statuCode);
    return CardReader::replyText(QJsonObject::fromVariantMap(reply));
}

// --- the read result store -----------------------------------------------------------------------

namespace {

// Guards the map and the key list together; both must hold the same keys, with the list in order
// of insertion.
QMutex g_readResultLock;
QMap<QByteArray, QByteArray> g_readResults;
QList<QByteArray> g_readResultKeys;

} // namespace

void cacheReadResult(const QByteArray &key, const QByteArray &text)
{
    if (key.isEmpty())
        return;
    QMutexLocker lock(&g_readResultLock);
    if (!g_readResults.contains(key)) {
        g_readResults.insert(key, text);
        g_readResultKeys.append(key);
    }
    // Keeps only the newest key: after A, storing B makes the list A, B, so A is taken from the
    // front and its text removed.
    while (g_readResultKeys.size() > 1)
        g_readResults.remove(g_readResultKeys.takeFirst());
}

// An unknown or displaced key gives an empty byte array, the same as a stored empty text.
QByteArray cachedReadResult(const QByteArray &key)
{
    QMutexLocker lock(&g_readResultLock);
    return g_readResults.value(key);
}
