// The service card reader end to end: the reader simulator (loading the sample cards from
// sim/cards/) behind a ZVHidDevice through the USB testbed, a ZVCardReader read from another
// thread as the HTTP path does, the card JSON record built from its reply and compared field by
// field with values worked out by hand; then how a read ends on every kind of answer, a device
// closed mid-read, a second start, scan pushes in any state, card-number reads and the extended
// models' notices.

#include "platform/profile.h"
#include "platform/samprotocal.h"
#include "platform/zvhiddevice.h"
#include "readers/cardrecord.h"
#include "readers/idcardsamdecoder.h"
#include "readers/wltphoto.h"
#include "readers/zvcardreader.h"
#include "readertestutil.h"
#include "tests/platform/usb/usbfixture.h"

#include <QFile>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

using readersim::Bytes;
using readersim::Fault;
using readersim::ReaderSimulator;
using namespace std::chrono_literals;
using usbtest::fault;
using usbtest::requestsFor;
using usbtest::samFrame;
using usbtest::toBytes;

namespace {

// The three steps of a card read, in the order a good read sends them. The tests use these numbers
// twice: to key a fault or a scripted answer to one step, and to find that step again among the
// requests the simulator recorded.
constexpr uint32_t kFind = 0x2001;
constexpr uint32_t kSelect = 0x2002;
constexpr uint32_t kRead = 0x3001;
constexpr uint32_t kNotify = 0x090E;
constexpr uint32_t kExtendedHello = 0x0910;
constexpr uint32_t kCardNo = 0x0601;

// Keeps the three read steps and drops other traffic such as the notices and card-number requests.
// Order and repeats survive, so comparing the list with {kFind, kSelect, kRead} also catches a
// step sent twice or out of turn.
QList<uint> cardCommands(const ReaderSimulator &sim)
{
    QList<uint> out;
    for (const readersim::Request &r : sim.requests())
        if (r.command == kFind || r.command == kSelect || r.command == kRead)
            out << r.command;
    return out;
}

// Log lines above debug level, to check that no card data reaches them.
QMutex g_logLock;
// Written by whichever thread logs, the reading thread included, so g_logLock must be held to
// touch it, for reading as well.
QStringList g_loudLines;
QtMessageHandler g_previousHandler = nullptr;

// Installed for the whole run. Every message is passed on to the handler that was there before, so
// the test output stays complete.
void collectLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg) {
        // The lock ends with this block, before the previous handler is called, so no foreign code
        // runs while it is held.
        QMutexLocker lock(&g_logLock);
        g_loudLines << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

using Script = std::function<void(ReaderSimulator &)>;
// Lets a Script travel in a QVariant, which addColumn<Script> and QFETCH need. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Script)

class TestZVCardReader : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    int handle = -1;
    // The reader works on a plain pointer to this object, so the reader must go first. The
    // declaration order ensures that on destruction, and the cleanup functions keep to it as well.
    std::unique_ptr<ZVHidDevice> device;
    std::unique_ptr<ZVCardReader> reader;

    ReaderSimulator &sim() { return bed->simulator(handle); }

    // A failed QVERIFY2 returns from this helper only: the test is marked as failed, but its
    // caller carries on with whatever card was loaded before.
    void loadCard(const QString &folder)
    {
        std::string error;
        QVERIFY2(sim().loadCard(std::string(SAMPLE_CARDS "/") + folder.toStdString(), &error), error.c_str());
    }

    // Runs `work` on a thread of its own (as the service's HTTP connection threads do) while this
    // thread, the reader's, serves the device's frames and the step timer.
    QString onOtherThread(std::function<QString()> work)
    {
        // Written by the other thread and read here only after wait() has returned, so it needs no
        // lock.
        QString out;
        std::unique_ptr<QThread> t(QThread::create([&] { out = work(); }));
        t->start();
        // qWaitFor keeps this thread's event loop running. A plain wait() here would block the
        // very thread that has to deliver the device's answers, and the read could not finish.
        const bool finished = QTest::qWaitFor([&] { return t->isFinished(); }, 30000);
        // The thread still holds references to `work` and `out`. Returning would destroy them
        // under it, so the program stops instead.
        if (!finished)
            qFatal("the read did not return");
        t->wait();
        return out;
    }

    void newReader()
    {
        // The old reader goes before the new one is built. The assignment alone would construct
        // the new one first, and for a moment two readers would share the device.
        reader.reset();
        reader = std::make_unique<ZVCardReader>(device.get(), nullptr);
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void sampleCardEndToEnd_data();
    void sampleCardEndToEnd();
    void localReadEnds_data();
    void localReadEnds();
    void deviceClosedMidRead();
    void secondStartWhileReading();
    void waitIsBounded();
    void nothingOfAnEarlierCard();
    void readEndsOnce();
    void fingerprintLayout();
    void scanPushesInAnyState_data();
    void scanPushesInAnyState();
    void readCardNo_data();
    void readCardNo();
    void readInReaderThread();
    void extendedModelNotices();
    void withoutDevice();
    void otherListenersKeepHearing();
    void readerInfo();
    void codeScanStart_data();
    void codeScanStart();
    void desktopProfile();
};

// The testbed and the device are built once and shared by all tests, while init() makes a fresh
// reader for each. The order matters: the device's id is taken from the testbed and the handle
// that addReader returned.
void TestZVCardReader::initTestCase()
{
    initProgram(Profile::Service);
    g_previousHandler = qInstallMessageHandler(collectLog);
    bed = std::make_unique<usbsim::UsbTestbed>();
    handle = bed->addReader(0x0483, 0x5752);
    QVERIFY(handle >= 0);
    device = std::make_unique<ZVHidDevice>(usbtest::readerId(*bed, handle));
}

// Puts the shared simulator back to a known state, then opens the device, then builds the reader.
// The version is set before the open and the reader is built after it, because a reader goes on
// reporting the version it found when it was made.
void TestZVCardReader::init()
{
    sim().clearFaults();
    sim().setHandler(nullptr);
    sim().setResponsive(true);
    sim().setVersion("ZVSIM V1.0.0");
    // A test before this one may have removed the card or loaded another.
    loadCard(QStringLiteral("resident"));
    QVERIFY(device->openDevice());
    newReader();
    // Cleared last, so that the request counts in a test leave out what opening the device and
    // building the reader sent.
    sim().clearHistory();
    QMutexLocker lock(&g_logLock);
    g_loudLines.clear();
}

void TestZVCardReader::cleanup()
{
    // A read a test left running ends before the reader goes.
    (void)QTest::qWaitFor([&] { return !reader || reader->readerState() == ZVCardReader::Origin; }, 10000);
    reader.reset();
    // Scripted answers stay set after the test that made them, and clearFaults() in init() is not
    // relied on for them. Giving an empty answer here keeps them from the next test, which expects
    // the loaded card to be read.
    sim().setAnswer(kCardNo, {});
    sim().setAnswer(kRead, {});
}

// Takes things down in the reverse of the order they were built: the reader uses the device, and
// the device is attached to the testbed. The message handler is restored last, so lines logged
// during the teardown still pass through collectLog.
void TestZVCardReader::cleanupTestCase()
{
    reader.reset();
    device.reset();
    bed.reset();
    qInstallMessageHandler(g_previousHandler);
}

// One row per card layout. `expected` lists what differs from card to card; the test itself adds
// the fields that are the same for all, and the photo fields, which cannot be written down as
// fixed text.
void TestZVCardReader::sampleCardEndToEnd_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QVariantMap>("expected");

    // idType is a single space here, not an empty string, and the comparison is exact.
    QTest::newRow("resident") << "resident"
                              << QVariantMap{{"idType", " "},
                                             {"name", "张小明"},
                                             {"gender", "男"},
                                             {"nation", "汉"},
                                             {"birthday", "19800101"},
                                             {"address", "北京市东城区景山前街4号"},
                                             {"idNum", "110101198001010017"},
                                             {"issueOrg", "北京市公安局东城分局"},
                                             {"effectDate", "20150101"},
                                             {"expireDate", "20350101"}};
    // This layout has passNum and passNo but no nation. As the test compares the complete key
    // list, a record that did carry a nation would fail.
    QTest::newRow("J permit") << "J"
                              << QVariantMap{{"idType", "J"},
                                             {"name", "陈美玲"},
                                             {"gender", "女"},
                                             {"birthday", "19900215"},
                                             {"address", "广东省深圳市福田区福华路88号"},
                                             {"idNum", "810000199002150028"},
                                             {"issueOrg", "深圳市公安局"},
                                             {"effectDate", "20200601"},
                                             {"expireDate", "20250601"},
                                             {"passNum", "H12345678"},
                                             {"passNo", "01"}};
    QTest::newRow("I permanent residence") << "I"
                                           << QVariantMap{{"idType", "I"},
                                                          {"englishName", "SMITH, JOHN WILLIAM"},
                                                          {"gender", "男"},
                                                          {"idNum", "USA110075070215"},
                                                          {"nation", "美国"},
                                                          {"name", "史密斯"},
                                                          {"effectDate", "20100315"},
                                                          {"expireDate", "20200315"},
                                                          {"birthday", "19750702"},
                                                          {"idCardVersion", "01"},
                                                          {"issueOrg", "1500"}};
    // oldCardNum: USA + "31" + "56" + "800101" + "7" = USA31568001017, 7-3-1 sum 430, check 0.
    QTest::newRow("Y permanent residence") << "Y"
                                           << QVariantMap{{"idType", "Y"},
                                                          {"name", "约翰"},
                                                          {"gender", "男"},
                                                          {"numberOfTimes", "00"},
                                                          {"birthday", "19800101"},
                                                          {"englishName", "SMITH, JOHN WILLIAM"},
                                                          {"idNum", "931000198001011234"},
                                                          {"issueOrg", "国家移民管理局"},
                                                          {"effectDate", "20230901"},
                                                          {"expireDate", "20330901"},
                                                          {"nation", "美国"},
                                                          {"relatedContent", "567"},
                                                          {"oldCardNum", "USA315680010170"}};
}

// Follows one card through the whole chain: the raw reply with its text and photo blocks, the
// record parseData makes of it, the decoded portrait, the picture file and finally the log.
void TestZVCardReader::sampleCardEndToEnd()
{
    QFETCH(QString, folder);
    QFETCH(QVariantMap, expected);
    loadCard(folder);
    QString envelope;
    // Both the read and parseData run on the other thread. A cloud result would come back as plain
    // text in place of the JSON reply, so the checks on the reply would fail.
    const QString reply = onOtherThread([&] {
        std::optional<QJsonObject> cloud;
        const QString r = reader->syncReadIDCard(QStringLiteral("{}"), &cloud);
        if (cloud)
            return QStringLiteral("a local read carried a cloud result");
        envelope = cardrecord::parseData(r, reader->getCardDn(), cloud);
        return r;
    });

    const QJsonObject r = readertest::object(reply);
    // With -1 as the default a missing result does not pass for 0, the success code.
    QCOMPARE(r.value("result").toInt(-1), 0);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("0"));
    // The text block has 256 bytes, two to a character: 256 / 2 = 128.
    QCOMPARE(r.value("wzInfo").toString().size(), 128);
    // The photo block has 1024 bytes. Base64 turns each started group of three into four
    // characters: 342 groups, 342 * 4 = 1368.
    QCOMPARE(r.value("zpWlt").toString().size(), 1368);
    QCOMPARE(cardCommands(sim()), (QList<uint>{kFind, kSelect, kRead}));

    const QJsonObject env = readertest::object(envelope);
    QCOMPARE(env.value("cmd").toString(), QStringLiteral("read_card_info"));
    QCOMPARE(env.value("result").toInt(-1), 0);
    QCOMPARE(env.value("message").toString(), QStringLiteral("成功"));
    const QJsonObject rec = readertest::record(envelope);
    expected.insert("status", "0");
    expected.insert("verderId", "1000");
    // Comparing the full key list finds fields too many as well as fields missing. QJsonObject
    // returns its keys sorted, so the list has to be sorted again after the three photo fields are
    // appended.
    QStringList keys = expected.keys();
    keys << "photo" << "photoLen" << "picPath";
    keys.sort();
    QCOMPARE(rec.keys(), keys);
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(rec.value(it.key()).toString(), it.value().toString());
    // This counts the 1024 bytes of the card's photo block, the same ones that zpWlt carries as
    // 1368 characters, and not the size of the JPEG in `photo`.
    QCOMPARE(rec.value("photoLen").toInt(), 1024);

    // The JPEG shows the portrait the encoder predicted, upright; PNG and BMP exactly.
    const samplecards::SampleCard &card = samplecards::card(folder);
    const QImage predicted = readertest::predictedPortrait(card);
    const double jpegError = readertest::meanDifference(readertest::imageFromBase64(rec.value("photo").toString()), predicted);
    // JPEG loses detail, so a mean difference below 4 is accepted. The lower bound makes a
    // negative value fail instead of passing as a very small difference.
    QVERIFY2(jpegError >= 0 && jpegError < 4, qPrintable(QString::number(jpegError)));
    // Both formats are lossless, so the difference must be exactly 0. The format names differ in
    // case on purpose of coverage: one is in small letters, the other in capitals.
    for (const char *format : {"png", "BMP"}) {
        int code = -1;
        const QByteArray image = decodeWltPhoto(r.value("zpWlt").toString().toLatin1(), format, 90, &code);
        QCOMPARE(code, 0);
        QCOMPARE(readertest::meanDifference(readertest::imageFromBase64(QString::fromLatin1(image)), predicted), 0.0);
    }
    // The saved picture must hold the same bytes as the record's photo, not merely show the same
    // image.
    QFile pic(rec.value("picPath").toString());
    QVERIFY(pic.open(QIODevice::ReadOnly));
    QCOMPARE(pic.readAll(), QByteArray::fromBase64(rec.value("photo").toString().toLatin1()));

    // Card text and photo never reach the log above debug level.
    QMutexLocker lock(&g_logLock);
    // Every row names a holder; an empty name would be found in any line and fail the test. The
    // first 24 characters of zpWlt stand for 18 bytes of the block, so a line with a shortened
    // photo is caught too.
    for (const QString &line : qAsConst(g_loudLines)) {
        QVERIFY2(!line.contains(expected.value("name").toString()), qPrintable(line));
        QVERIFY2(!line.contains(r.value("zpWlt").toString().left(24)), qPrintable(line));
    }
}

// Each row prepares the simulator, then states the result code, the steps that must have been sent
// and the length of the text. A textChars of -1 means that the reply must have neither wzInfo nor
// zpWlt.
void TestZVCardReader::localReadEnds_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("param");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<uint>>("commands");
    QTest::addColumn<int>("textChars");

    const QList<uint> all{kFind, kSelect, kRead};
    // Makes a script that answers one step with the given status. It captures by value because the
    // script runs in the test, long after this call has returned.
    auto status = [](uint32_t command, uint8_t value) {
        return Script([=](ReaderSimulator &s) {
            Fault f = fault(Fault::Kind::Status, command);
            f.status = value;
            s.addFault(f);
        });
    };
    QTest::newRow("card") << Script([](ReaderSimulator &) {}) << "{}" << 0 << all << 128;
    // Result codes are the status byte in decimal: 0x80 is 128. The read stops at the step that
    // failed, so select and read are never sent.
    QTest::newRow("no card") << Script([](ReaderSimulator &s) { s.removeCard(); }) << "{}" << 128
                             << QList<uint>{kFind} << -1;
    // A success status at the find step has read no card block: the step's own code.
    QTest::newRow("find answers 0x90") << status(kFind, 0x90) << "{}" << 128 << QList<uint>{kFind} << -1;
    QTest::newRow("select answers 0x81") << status(kSelect, 0x81) << "{}" << 129
                                         << QList<uint>{kFind, kSelect} << -1;
    // 0x9F is 159. At this step it ends the read just as 0x81 does in the row before.
    QTest::newRow("select answers 0x9F") << status(kSelect, 0x9F) << "{}" << 159
                                         << QList<uint>{kFind, kSelect} << -1;
    // 0x41 is 65. All three commands appear because it is the last one that fails.
    QTest::newRow("read answers 0x41") << status(kRead, 0x41) << "{}" << 65 << all << -1;
    // 0x6F is the success status 0x90 with its eight bits inverted. The frame still counts as the
    // answer to the step, so the damaged byte is reported as the result.
    QTest::newRow("garbled status") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::Garble, kRead));
    }) << "{}" << 0x6F << all << -1;
    // With no answer at all the step timer ends the read with 2, the receive time-out.
    QTest::newRow("find never answered") << Script([](ReaderSimulator &s) {
        s.addFault(fault(Fault::Kind::Drop, kFind));
    }) << "{}" << 2 << QList<uint>{kFind} << -1;
    // The frame is well formed but starts with 12 34 where a read's answers start with 00 00. It
    // is passed over: taken as an answer, its 0x9F would give 159 or lead on to select. The timer
    // then ends the read with 2.
    QTest::newRow("answer that is not the read's") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Replace, kFind);
        f.bytes = toBytes(samFrame(QByteArray("\x12\x34\x9F", 3)));
        s.addFault(f);
    }) << "{}" << 2 << QList<uint>{kFind} << -1;
    // Forty bytes in place of a frame are treated like silence: the step runs out and gives 2.
    QTest::newRow("garbage instead of an answer") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Replace, kSelect);
        f.bytes = toBytes(usbtest::pattern(40));
        s.addFault(f);
    }) << "{}" << 2 << QList<uint>{kFind, kSelect} << -1;
    // 800 ms is still inside the time one step is allowed, so the read goes on as if nothing had
    // happened.
    QTest::newRow("late answer within the step") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Delay, kSelect);
        f.delay = 800ms;
        s.addFault(f);
    }) << "{}" << 0 << all << 128;
    // The answer arrives in many small pieces and must be put together again before its lengths
    // are used.
    QTest::newRow("card block in 5-byte reports") << Script([](ReaderSimulator &s) {
        Fault f = fault(Fault::Kind::Split, kRead);
        f.pieces = {5};
        s.addFault(f);
    }) << "{}" << 0 << all << 128;
    // After 00 00 and the status 0x90 come two lengths, high byte first: 01 00 is 256 and 04 00 is
    // 1024. The read succeeds with what is there: 100 bytes make 50 characters, and zpWlt is still
    // present in the reply.
    QTest::newRow("block shorter than its lengths") << Script([](ReaderSimulator &s) {
        // Lengths 256 and 1024, but 100 text bytes only.
        s.setAnswer(kRead, toBytes(QByteArray("\x00\x00\x90\x01\x00\x04\x00", 7) + QByteArray(100, 'A')));
    }) << "{}" << 0 << all << 50;
    // continueRead carries on past the failed find and select. The result is then that of the last
    // step, 0x41 or 65, instead of the 128 that the "no card" row gets.
    QTest::newRow("continueRead goes on without a card") << Script([](ReaderSimulator &s) {
        s.removeCard();
    }) << "{\"continueRead\":1}" << 65 << all << -1;
}

void TestZVCardReader::localReadEnds()
{
    QFETCH(Script, script);
    QFETCH(QString, param);
    QFETCH(int, result);
    QFETCH(QList<uint>, commands);
    QFETCH(int, textChars);
    // The script has to run before the read starts, so that the fault is in place when the first
    // command arrives.
    script(sim());
    const QJsonObject r = readertest::object(onOtherThread([&] { return reader->syncReadIDCard(param); }));
    QCOMPARE(r.value("result").toInt(-1), result);
    QCOMPARE(r.value("errorMsg").toString(), CardReader::errorText(result));
    QCOMPARE(cardCommands(sim()), commands);
    QCOMPARE(r.contains("wzInfo"), textChars >= 0);
    QCOMPARE(r.contains("zpWlt"), textChars >= 0);
    if (textChars >= 0)
        QCOMPARE(r.value("wzInfo").toString().size(), textChars);
    // However a read ended, the reader is back in its starting state and can take the next one.
    QCOMPARE(reader->readerState(), ZVCardReader::Origin);
}

// Dropping the answer to select leaves the read waiting in its second step, where the close can
// reach it.
void TestZVCardReader::deviceClosedMidRead()
{
    sim().addFault(fault(Fault::Kind::Drop, kSelect));
    QString reply;
    std::unique_ptr<QThread> t(QThread::create([&] { reply = reader->syncReadIDCard(QStringLiteral("{}")); }));
    t->start();
    // Waiting for the recorded request makes sure the read is really under way. The close must
    // follow before the step timer runs out, or the result would be 2 instead of 3.
    QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), kSelect) == 1; }, 10000));
    device->closeDevice();
    QVERIFY(QTest::qWaitFor([&] { return t->isFinished(); }, 10000));
    const QJsonObject r = readertest::object(reply);
    QCOMPARE(r.value("result").toInt(), 3);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("数据传输错误"));
    QVERIFY(!r.contains("wzInfo"));
}

// startReadIDCard returns at once: 0 means started, 180 that a read is already running. The
// refused call must leave the first read alone, which shows in the single end and the single find
// request.
void TestZVCardReader::secondStartWhileReading()
{
    sim().addFault(fault(Fault::Kind::Drop, kFind));
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    QCOMPARE(reader->startReadIDCard(), 0);
    QCOMPARE(reader->startReadIDCard(), 180);
    QVERIFY(ends.wait(10000));
    QCOMPARE(ends.count(), 1);
    QCOMPARE(ends.at(0).at(0).toInt(), 2);
    QCOMPARE(requestsFor(sim(), kFind), 1);
}

void TestZVCardReader::waitIsBounded()
{
    // Without step timers (as on the cloud path) a read that never ends is given up after 10 s;
    // the read itself goes on until something ends it.
    reader->readTimersEnabled = false;
    // With the step timers off, nothing in the reader reacts to this lost answer, so the caller's
    // own limit is what brings the reply.
    sim().addFault(fault(Fault::Kind::Drop, kFind));
    const QJsonObject r = readertest::object(onOtherThread([&] { return reader->syncReadCard(); }));
    QCOMPARE(r.value("result").toInt(-1), 2);
    QCOMPARE(r.value("errorMsg").toString(), QStringLiteral("接收超时"));
    QCOMPARE(r.value("resultFlag").toString(), QStringLiteral("12104"));
    // Giving up the wait does not stop the read. The reader still sits in FindCard, and for that
    // reason the next start is refused with 180.
    QCOMPARE(reader->readerState(), ZVCardReader::FindCard);
    QCOMPARE(reader->startReadIDCard(), 180);
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    // Closing the device is what finally ends the abandoned read, with 3, and frees the reader.
    device->closeDevice();
    QTRY_COMPARE_WITH_TIMEOUT(ends.count(), 1, 10000);
    QCOMPARE(ends.at(0).at(0).toInt(), 3);
    QCOMPARE(reader->readerState(), ZVCardReader::Origin);
}

// A failed read must not leave the previous card's data behind, neither in its reply nor in the
// members of the reader and its decoder, which outlive a single read.
void TestZVCardReader::nothingOfAnEarlierCard()
{
    QCOMPARE(readertest::object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}")); }))
                 .value("result")
                 .toInt(),
             0);
    // Shows that the first read did fill the buffer; without this the checks for emptiness below
    // would prove nothing.
    QCOMPARE(reader->wzData.size(), 256);
    sim().removeCard();
    const QJsonObject r = readertest::object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}")); }));
    QCOMPARE(r.value("result").toInt(), 128);
    QVERIFY(!r.contains("wzInfo"));
    QVERIFY(reader->wzData.isEmpty());
    QVERIFY(reader->wltData.isEmpty());
    QVERIFY(reader->samDecoder()->cardData.isEmpty());
    // Nor does the record of the failed read show anything of the card before.
    const QJsonObject env = readertest::object(cardrecord::parseData(QString::fromUtf8(QJsonDocument(r).toJson()), QString()));
    // The record passes on the read's code 128 and leaves read_result out altogether instead of
    // giving an empty one.
    QCOMPARE(env.value("result").toInt(), 128);
    QVERIFY(!env.contains("read_result"));
}

void TestZVCardReader::readEndsOnce()
{
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    QCOMPARE(reader->startReadIDCard(), 0);
    QVERIFY(ends.wait(10000));
    // The signal carries the raw status, 0x90 or 144, where the JSON reply of a synchronous read
    // turns the same success into 0.
    QCOMPARE(ends.at(0).at(0).toInt(), 144);
    // A timer left running would fire later and end the finished read a second time.
    QVERIFY(!reader->readTimer->isActive());
    // A stray answer, a late duplicate and a close after the end end nothing.
    sim().pushFrame({0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00});
    sim().pushFrame({0x00, 0x00, 0x9F});
    // There is no signal to wait for when nothing should happen, so the event loop simply runs
    // long enough for both frames to arrive.
    QTest::qWait(300);
    QCOMPARE(ends.count(), 1);
    // The first stray frame claims success with two lengths of 0. Had it been taken for a card
    // block, the text would now be empty.
    QCOMPARE(reader->wzData.size(), 256);
}

void TestZVCardReader::fingerprintLayout()
{
    // With fingerprints wanted the card block carries a third length before the blocks.
    const QByteArray text = samplecards::card("J").text;
    const QByteArray photo(1024, '\x5A');
    // The nine leading bytes are 00 00, the status 0x90 and three lengths: 01 00 = 256 for the
    // text, 04 00 = 1024 for the photo, 00 04 = 4 for the fingerprints. Read as the two-length
    // layout, the text would begin two bytes early, with 00 04.
    sim().setAnswer(kRead, toBytes(QByteArray("\x00\x00\x90\x01\x00\x04\x00\x00\x04", 9) + text + photo
                                   + QByteArray(4, '\x01')));
    // The block itself does not say which layout it has; this flag decides, so it must be set
    // before the read starts.
    reader->samDecoder()->readFP = true;
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    QCOMPARE(reader->startReadIDCard(), 0);
    QVERIFY(ends.wait(10000));
    QCOMPARE(ends.at(0).at(0).toInt(), 144);
    QCOMPARE(reader->wzData, text);
    QCOMPARE(reader->wltData, photo);
}

// Each push begins with two bytes that tell it from a read's answer, which has 00 00 there, then a
// status: 0x90 with the code text behind it, or 0x41 for a time-out. The time-out message has no
// codeData at all.
void TestZVCardReader::scanPushesInAnyState_data()
{
    QTest::addColumn<bool>("reading");
    QTest::addColumn<QByteArray>("push");
    QTest::addColumn<QVariantMap>("message");

    const QByteArray scanned = QByteArray("\x09\x13\x90", 3) + "ABC123";
    const QByteArray timedOut("\x09\x3C\x41", 3);
    const QVariantMap code{{"cmd", "scanCode"}, {"codeData", "ABC123"}, {"errorMsg", "成功"}, {"statuCode", 1}};
    const QVariantMap late{{"cmd", "scanCode"}, {"errorMsg", "扫码超时"}, {"statuCode", 2}};
    QTest::newRow("code while idle") << false << scanned << code;
    QTest::newRow("code during a read") << true << scanned << code;
    QTest::newRow("time-out while idle") << false << timedOut << late;
    QTest::newRow("time-out during a read") << true << timedOut << late;
}

void TestZVCardReader::scanPushesInAnyState()
{
    QFETCH(bool, reading);
    QFETCH(QByteArray, push);
    QFETCH(QVariantMap, message);
    QSignalSpy messages(reader.get(), &ZVCardReader::sendReaderMsg);
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    if (reading) {
        // The delay holds the read in its select step for half a second, which leaves room for the
        // push to arrive in the middle of it.
        Fault f = fault(Fault::Kind::Delay, kSelect);
        f.delay = 500ms;
        sim().addFault(f);
        QCOMPARE(reader->startReadIDCard(), 0);
        QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), kSelect) == 1; }, 10000));
    }
    sim().pushFrame(toBytes(push));
    QVERIFY(QTest::qWaitFor([&] { return messages.count() == 1; }, 10000));
    QCOMPARE(readertest::object(messages.at(0).at(0).toString()).toVariantMap(), message);
    if (reading) {
        // The read goes on untouched and ends with the card.
        QVERIFY(QTest::qWaitFor([&] { return ends.count() == 1; }, 10000));
        QCOMPARE(ends.at(0).at(0).toInt(), 144);
    }
    // Leaves time for a second message, since one push must be reported just once.
    QTest::qWait(100);
    QCOMPARE(messages.count(), 1);
}

void TestZVCardReader::readCardNo_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("cardNo");

    // After the three header bytes each byte becomes two capital hex digits, so 01 02 0A FF gives
    // 01020AFF with its leading zero kept.
    QTest::newRow("number") << QByteArray::fromHex("000090") + QByteArray::fromHex("01020AFF") << 0 << "01020AFF";
    QTest::newRow("no card") << QByteArray::fromHex("000080") << 128 << QString();
    // An empty answer tells the test to drop the request. Here a missing answer gives 3, while a
    // step of the card read gives 2 for the same silence.
    QTest::newRow("no answer") << QByteArray() << 3 << QString();
}

void TestZVCardReader::readCardNo()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, result);
    QFETCH(QString, cardNo);
    if (answer.isEmpty())
        sim().addFault(fault(Fault::Kind::Drop, kCardNo));
    else
        sim().setAnswer(kCardNo, toBytes(answer));
    const QJsonObject r = readertest::object(onOtherThread([&] { return reader->readCardNo(QString()); }));
    QCOMPARE(r.value("result").toInt(-1), result);
    QCOMPARE(r.value("errorMsg").toString(), CardReader::errorText(result));
    // On failure the key itself must be missing. The next line then still holds, because a missing
    // value reads as an empty string.
    QCOMPARE(r.contains("cardNo"), !cardNo.isEmpty());
    QCOMPARE(r.value("cardNo").toString(), cardNo);
}

void TestZVCardReader::readInReaderThread()
{
    // The reader command path: the read waits in the reader's own thread.
    const QString text = reader->syncReadCard();
    QVERIFY(!text.contains(QLatin1Char('\n')));
    const QJsonObject r = readertest::object(text);
    QCOMPARE(r.value("result").toInt(-1), 0);
    QCOMPARE(r.value("wzInfo").toString().size(), 128);
    // resultFlag is absent on success; the timed-out read below carries it.
    QVERIFY(!r.contains("resultFlag"));

    // The same reader is used again, which also shows that a successful read leaves it ready for
    // one that fails.
    sim().addFault(fault(Fault::Kind::Drop, kFind));
    const QJsonObject late = readertest::object(reader->syncReadCard());
    QCOMPARE(late.value("result").toInt(), 2);
    QCOMPARE(late.value("errorMsg").toString(), QStringLiteral("接收超时"));
    QCOMPARE(late.value("resultFlag").toString(), QStringLiteral("12104"));
}

// The model is recognised from the version text, so the device is opened again after the version
// changes and the reader is built only then.
void TestZVCardReader::extendedModelNotices()
{
    reader.reset();
    sim().setVersion("YR-SIM 2.0");
    QVERIFY(device->openDevice());
    // Unlike in init(), the history is cleared before the reader is built, because the greeting
    // counted below is sent on account of the new reader.
    sim().clearHistory();
    newReader();
    QVERIFY(reader->isExtendedModel());
    QVERIFY(!reader->isCloudModel());
    QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), kExtendedHello) == 1; }, 5000));
    QCOMPARE(readertest::object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}")); })).value("result").toInt(), 0);
    QVERIFY(QTest::qWaitFor([&] { return requestsFor(sim(), kNotify) == 1; }, 5000));
    sim().removeCard();
    QCOMPARE(readertest::object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}")); })).value("result").toInt(), 128);
    // Gives an unwanted notice time to show up. The count must stay at 1, the one from the
    // successful read.
    QTest::qWait(200);
    QCOMPARE(requestsFor(sim(), kNotify), 1);
}

// A reader that was never given a device and one whose device has been closed answer alike: 1,
// without starting a read.
void TestZVCardReader::withoutDevice()
{
    ZVCardReader none(nullptr, nullptr);
    QCOMPARE(none.startReadIDCard(), 1);
    QCOMPARE(readertest::object(none.syncReadIDCard(QStringLiteral("{}"))).value("result").toInt(), 1);
    QCOMPARE(readertest::object(none.readCardNo(QString())).value("result").toInt(), 1);
    device->closeDevice();
    QCOMPARE(reader->startReadIDCard(), 1);
}

void TestZVCardReader::otherListenersKeepHearing()
{
    // A synchronous read removes only its own wait: whoever else follows the reader's ends still
    // hears every one of them.
    QSignalSpy ends(reader.get(), &ZVCardReader::readEnd);
    // Two rounds are needed: if the first read cut the spy's connection when it removed its own,
    // only the second end would be missed.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(readertest::object(onOtherThread([&] { return reader->syncReadIDCard(QStringLiteral("{}")); })).value("result").toInt(), 0);
    QCOMPARE(ends.count(), 2);
}

void TestZVCardReader::readerInfo()
{
    CardReader base(device.get(), nullptr);
    // Changed after both readers exist, to tell them apart: the ZVCardReader keeps the version
    // from its construction, while the base class asks the device at the time of the call.
    device->setVersion(QStringLiteral("CHANGED"));
    const QJsonObject zv = readertest::object(reader->getReaderInfo(QString()));
    QCOMPARE(zv.value("readerVersion").toString(), QStringLiteral("ZVSIM V1.0.0"));
    QCOMPARE(zv.value("readerParam").toString(), device->deviceName());
    QCOMPARE(zv.value("errorMsg").toString(), QStringLiteral("0"));
    QCOMPARE(zv.value("result").toInt(-1), 0);
    QCOMPARE(readertest::object(base.getReaderInfo(QString())).value("readerVersion").toString(), QStringLiteral("CHANGED"));
    // The reply must be compact JSON, with neither line breaks nor a space after the colons.
    QVERIFY(!reader->getReaderInfo(QString()).contains(QLatin1String("\n")));
    QVERIFY(!reader->getReaderInfo(QString()).contains(QLatin1String(": ")));
}

void TestZVCardReader::codeScanStart_data()
{
    QTest::addColumn<QString>("serviceText");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("expected");

    QTest::newRow("scanning") << QString() << true << "{\"cmd\":\"scanCode\",\"errorMsg\":\"等待扫码\",\"statuCode\":0}";
    QTest::newRow("no answer") << QString() << false << "{\"cmd\":\"scanCode\",\"errorMsg\":\"扫码失败\",\"statuCode\":-1}";
    // A service text that is not empty is handed back unchanged, even though a working device is
    // passed along with it.
    QTest::newRow("no current device") << "no device text" << true << "no device text";
}

void TestZVCardReader::codeScanStart()
{
    QFETCH(QString, serviceText);
    QFETCH(bool, answered);
    QFETCH(QString, expected);
    // 0x093C is the command that starts a scan. Its two bytes, 09 3C, are also the ones that open
    // the time-out push in the scan tests above.
    if (!answered)
        sim().addFault(fault(Fault::Kind::Drop, 0x093C));
    QSignalSpy messages(reader.get(), &ZVCardReader::sendReaderMsg);
    const QString text = onOtherThread([&] {
        return startCodeScan(device.get(), QVariantMap{{"cmd", "scanCode"}}, serviceText);
    });
    // JSON is compared as objects, so key order and spacing do not count. The service text is no
    // JSON and has to match to the letter.
    if (serviceText.isEmpty())
        QCOMPARE(readertest::object(text), readertest::object(expected));
    else
        QCOMPARE(text, expected);
    // The call itself only reports that scanning has begun. The code comes later through the
    // reader's sendReaderMsg, although the scan was started on the device and not through the
    // reader.
    if (answered && serviceText.isEmpty()) {
        // The scanned code arrives later as a push.
        sim().pushFrame(toBytes(QByteArray("\x09\x13\x90", 3) + "QR-42"));
        QVERIFY(QTest::qWaitFor([&] { return messages.count() == 1; }, 10000));
        QCOMPARE(readertest::object(messages.at(0).at(0).toString()).value("codeData").toString(), QStringLiteral("QR-42"));
    }
}

void TestZVCardReader::desktopProfile()
{
    // idstation's reader opens the device itself; the service's device lets go of it first.
    reader.reset();
    device->closeDevice();
    initProgram(Profile::Desktop);
    // The profile holds for the whole program, and a failed QCOMPARE returns early. The guard puts
    // the service profile back on each way out, after `desk`, declared later, has been destroyed.
    auto restore = qScopeGuard([] { initProgram(Profile::Service); });
    ZVCardReader desk;
    QCOMPARE(desk.syncReadIDCard(QStringLiteral("{}")), CardReader::resultReply(1));
    QCOMPARE(desk.lastReadOk, 0);
    // An empty VP list matches no device, and the pair in the next call is not the simulated
    // reader's, so both give 1. Without a VP entry the reader is found and opened.
    QCOMPARE(desk.openDevice(QStringLiteral("{\"VP\":[]}")), 1);
    QCOMPARE(desk.openDevice(QStringLiteral("{\"VP\":[\"VID_1234&PID_5678\"]}")), 1);
    QCOMPARE(desk.openDevice(QStringLiteral("{}")), 0);
    QCOMPARE(desk.readerVersion, QStringLiteral("ZVSIM V1.0.0"));
    QCOMPARE(desk.readStartTime.isNull(), true);

    // A read fills the members and sets the start time, which was null until now. resultCode keeps
    // the raw 144 while the reply says 0.
    const QJsonObject r = readertest::object(onOtherThread([&] { return desk.syncReadIDCard(QStringLiteral("{}")); }));
    QCOMPARE(r.value("result").toInt(-1), 0);
    QVERIFY(!r.contains("wzInfo")); // idstation reads the blocks from the reader's members
    QCOMPARE(desk.lastReadOk, 1);
    QCOMPARE(desk.textBlock, samplecards::card("resident").text);
    QCOMPARE(desk.photoBlock.size(), 1024);
    QCOMPARE(desk.resultCode, 144);
    QVERIFY(!desk.readStartTime.isNull());

    sim().removeCard();
    // The failed read must also clear the blocks of the card before, since the desktop program
    // takes them from the members and not from the reply.
    const QJsonObject none = readertest::object(onOtherThread([&] { return desk.syncReadIDCard(QStringLiteral("{}")); }));
    QCOMPARE(none.value("result").toInt(-1), 128);
    QCOMPARE(desk.lastReadOk, 0);
    QVERIFY(desk.textBlock.isEmpty());
    QCOMPARE(desk.closeDevice(), 0);
    QCOMPARE(desk.openDevice(QStringLiteral("{}")), 0); // reopens its own device
    QCOMPARE(desk.closeDevice(), 0);
}

// Written out instead of using a QTEST macro because the steps before the tests have an order. The
// testbed's re-execution comes before anything is built, the application object must exist before
// any event loop runs, and the meta types are registered before signals carry them between
// threads.
int main(int argc, char **argv)
{
    usbsim::UsbTestbed::reexecUnderWrapper(argc, argv);
    QCoreApplication app(argc, argv);
    registerPlatformMetaTypes();
    TestZVCardReader test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_zvcardreader.moc"
