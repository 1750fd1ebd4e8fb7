// The separate-SAM encrypting card reader end to end: the reader simulator in the encrypting
// model's 0xBB mode behind an EncDevice through the USB testbed, read from another thread while
// the fake cloud service plays the remote SAM over a real WebSocket on 127.0.0.1.

#include "fakecloud.h"
#include "platform/encdevice.h"
#include "platform/profile.h"
#include "readers/encryptseparatecardreader.h"
#include "samplecards.h"
#include "tests/platform/usb/usbfixture.h"

#include <QMutex>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

using cloudsim::FakeCloud;

namespace {

// Runs one encrypting read per data row and checks the JSON reply, the messages the cloud recorded
// and the log. The testbed, its simulator and the opened device are built once and shared by the
// rows, so each row first puts card and random back to good values. A fresh fake cloud is then
// started, and the row's script may spoil one setting before a worker thread does the read. Log
// lines gather in a shared list that is searched at the end of a row for the password and both
// tokens.
const char kPassword[] = "enc-pa55-9x";

// Guards g_lines, since the reading thread may log while the test thread clears or scans the list.
QMutex g_logLock;
QStringList g_lines;
QtMessageHandler g_previousHandler = nullptr;

// Stores messages of every level, debug included, but passes only non-debug ones on. The inner
// block frees the lock before the previous handler runs.
void collectLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_logLock);
        g_lines << message;
    }
    if (type != QtDebugMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

using Script = std::function<void(FakeCloud &, readersim::ReaderSimulator &)>;
// Lets a QVariant hold a Script, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(Script)

class TestEncryptSeparateReader : public QObject {
    Q_OBJECT

    std::unique_ptr<usbsim::UsbTestbed> bed;
    int handle = -1;
    std::unique_ptr<EncDevice> device;

    // Keeps the test thread processing events in qWaitFor while the worker blocks in the read. A
    // timeout aborts the program instead of returning, because the running lambda still refers to
    // out and reader.
    QJsonObject readOnOtherThread(EncryptSeparateCardReader &reader)
    {
        QString out;
        std::unique_ptr<QThread> t(QThread::create([&] { out = reader.syncReadIDCard(QStringLiteral("{}")); }));
        t->start();
        if (!QTest::qWaitFor([&] { return t->isFinished(); }, 30000))
            qFatal("the read did not return");
        // isFinished can turn true while the thread is still winding down, so it is joined before
        // the QThread is destroyed.
        t->wait();
        return QJsonDocument::fromJson(out.toUtf8()).object();
    }

private slots:
    void initTestCase()
    {
        initProgram(Profile::Service);
        g_previousHandler = qInstallMessageHandler(collectLog);
        bed = std::make_unique<usbsim::UsbTestbed>();
        handle = bed->addReader(0x2021, 0x0005);
        QVERIFY(handle >= 0);
        // Set before openDevice, so the device meets the reader in this mode from its first
        // exchange.
        bed->simulator(handle).setMode(readersim::Mode::EncryptingBb);
        device = std::make_unique<EncDevice>(usbtest::readerId(*bed, handle));
        QVERIFY(device->openDevice());
    }

    void cleanupTestCase()
    {
        // The device goes before the testbed that holds its reader, and the log handler is
        // restored last.
        device.reset();
        bed.reset();
        qInstallMessageHandler(g_previousHandler);
    }

    void reads_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<int>("result");
        QTest::newRow("card read") << Script() << 0;
        QTest::newRow("bind refused") << Script([](FakeCloud &c, readersim::ReaderSimulator &) { c.setBindResult(1); })
                                      << 105;
        // The low byte of 256 is 0, so a code cut to one byte would pass for success.
        QTest::newRow("bind code 256 is no success")
            << Script([](FakeCloud &c, readersim::ReaderSimulator &) { c.setBindResult(256); }) << 105;
        // With the 25-byte row below, this brackets the accepted length of 24 from both sides.
        QTest::newRow("random of 23 bytes") << Script([](FakeCloud &, readersim::ReaderSimulator &s) {
            s.setRandom(readersim::Bytes(23, 0x5A));
        }) << 129;
        QTest::newRow("random of 25 bytes") << Script([](FakeCloud &, readersim::ReaderSimulator &s) {
            s.setRandom(readersim::Bytes(25, 0x5A));
        }) << 129;
        QTest::newRow("read result refused") << Script([](FakeCloud &c, readersim::ReaderSimulator &) { c.setReadResult(9); })
                                             << 9;
        // Expects 255, not the 44 that 300 would leave if cut to its low byte.
        QTest::newRow("read result 300") << Script([](FakeCloud &c, readersim::ReaderSimulator &) { c.setReadResult(300); })
                                         << 255;
    }

    void reads()
    {
        QFETCH(Script, script);
        QFETCH(int, result);
        readersim::ReaderSimulator &sim = bed->simulator(handle);
        std::string error;
        QVERIFY2(sim.loadCard(SAMPLE_CARDS "/resident", &error), error.c_str());
        // The simulator outlives the row, so a 23- or 25-byte random from an earlier row must be
        // replaced, and before the script sets its own.
        sim.setRandom(readersim::Bytes(24, 0x42));
        FakeCloud cloud;
        QVERIFY(cloud.loadCard(QStringLiteral(SAMPLE_CARDS "/resident")));
        QVERIFY(cloud.listen());
        // The plain row has an empty function, and calling that would throw.
        if (script)
            script(cloud, sim);
        {
            // Limits the later search to this row's read. The lock must be gone before the read
            // starts, or the worker would block in collectLog.
            QMutexLocker lock(&g_logLock);
            g_lines.clear();
        }
        // Declared after cloud, so it is destroyed while the cloud still exists. The device stays
        // owned by the fixture.
        EncryptSeparateCardReader reader(device.get(), nullptr);
        reader.setParam({{"cmsUrl", cloud.url()}, {"userName", "desk-3"}, {"passWord", kPassword}});

        const QJsonObject r = readOnOtherThread(reader);
        // The default of -1 keeps a missing result from passing as 0.
        QCOMPARE(r.value("result").toInt(-1), result);
        QCOMPARE(r.value("errorMsg").toString(), CardReader::errorText(result));
        QCOMPARE(reader.readerState(), EncryptSeparateCardReader::Origin);
        const QStringList kinds = cloud.receivedKinds();
        // A random of the wrong length must stop the read before any bind request, so the message
        // checks below do not apply.
        if (result == 129) {
            QVERIFY(!kinds.contains("BIND_SAM"));
            return;
        }
        const QList<QJsonObject> msgs = cloud.receivedObjects();
        QCOMPARE(msgs.first().value("cmd").toString(), QStringLiteral("BIND_SAM"));
        QCOMPARE(msgs.first().value("pwd").toString(), QString::fromLatin1(kPassword));
        QCOMPARE(QByteArray::fromBase64(msgs.first().value("random").toString().toLatin1()), QByteArray(24, 0x42));
        if (result == 0) {
            const samplecards::SampleCard &card = samplecards::card(QStringLiteral("resident"));
            // The sample text is raw UTF-16 bytes, so the count of code units is half its size.
            QCOMPARE(r.value("wzInfo").toString(),
                     QString::fromUtf16(reinterpret_cast<const char16_t *>(card.text.constData()), card.text.size() / 2));
            // 1368 characters is the Base64 length of 1024 bytes: 342 groups of four.
            QCOMPARE(r.value("zpWlt").toString().size(), 1368);
            // transNum runs on from message to message.
            const int first = msgs.first().value("transNum").toInt();
            // If the first number is 5, the next messages must carry 6, 7 and so on without a gap.
            for (int i = 1; i < msgs.size(); ++i)
                QCOMPARE(msgs.at(i).value("transNum").toInt(), first + i);
            QCOMPARE(msgs.at(1).value("cmd").toString(), QStringLiteral("READ_CARD"));
            QCOMPARE(msgs.at(1).value("clientToken").toString(), cloud.sessionToken());
            QCOMPARE(msgs.at(1).value("terminalToken").toString(), cloud.deviceToken());
        }
        // A PING while idle is answered.
        cloud.clearHistory();
        // Runs after refused reads too, so the connection must outlast a failure. With the history
        // cleared, the PONG must be the only message.
        cloud.sendRaw(QStringLiteral("{\"cmd\":\"PING\"}"));
        QTRY_COMPARE(cloud.received(), QStringList{"{\"cmd\":\"PONG\"}"});
        QMutexLocker lock(&g_logLock);
        for (const QString &line : qAsConst(g_lines)) {
            QVERIFY2(!line.contains(QLatin1String(kPassword)), qPrintable(line));
            QVERIFY2(!line.contains(cloud.sessionToken()), qPrintable(line));
            QVERIFY2(!line.contains(cloud.deviceToken()), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TestEncryptSeparateReader)
#include "tst_encryptseparatereader.moc"
