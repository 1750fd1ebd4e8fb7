/*
 * Runs SmartCardSession against a private pcscd whose vpcd reader is fed by virtual SIMs, and
 * against a simulated Bluetooth reader for the roads that use a device. initTestCase must bring
 * things up in order: reader configuration, then the daemon, then the SIMs, then a wait until a
 * real request is answered. Most tests call servePath, as a web request would, and check the
 * status, the JSON reply and what the SIM or reader received. The virtual SIMs are shared by all
 * tests and are stopped for good by the last one, so the order of the slots matters.
 */
#include "readersim.h"
#include "virtualsim.h"
#include "pcscdsandbox.h"
#include "../../platform/bledevice/fakeblesocket.h"

#include "platform/zvbledevice.h"
#include "service/features/smartcard.h"

#include <QDir>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>

using readersim::ReaderSimulator;

namespace {


// The probing socket closes on return, which frees the port again for the one that is to use it.
bool portFree(quint16 port)
{
    QTcpServer s;
    return s.listen(QHostAddress::Any, port);
}

// A base port with `count` free ports after it.
quint16 freePorts(int count)
{
    // The run includes the base itself: with count 2, base and base+1 are tried. A base lies
    // between 20000 and 49999, so adding a small count stays within 16 bits. After 200 failed
    // draws the result is 0, which the caller has to check.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 base = quint16(20000 + QRandomGenerator::global()->bounded(30000));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i)
            ok = portFree(quint16(base + i));
        if (ok)
            return base;
    }
    return 0;
}

// A record of 40 bytes has 12 for the name, 1 for the indicators and 12 for the destination
// address before the service-centre address, which therefore starts at 25. Bytes left at 0xFF
// count as unused.
vsim::Bytes smspRecord()
{
    vsim::Bytes r(40, 0xFF);
    r[25] = 0x07;   // length of the service-centre address
    r[26] = 0x91;   // international number
    // Digits are stored with the low half first, so 0x68 reads as 86.
    r[27] = 0x68;
    return r;
}

QJsonObject parse(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

SmartCardSession::Parameter params(const QMap<QByteArray, QByteArray> &values)
{
    // The map is captured by value, since the returned function is used after the caller's
    // temporary map is gone. A name that is not in the map gives an empty value.
    return [values](const QByteArray &name) { return values.value(name); };
}

} // namespace

class TestSmartCard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // A skip here skips all the tests, so a machine that cannot give the daemon a private
        // directory reports the reason and no failures.
        registerPlatformMetaTypes();
        QString why;
        if (!privatePcscdDirectory(&why))
            QSKIP(qPrintable(why));
        QVERIFY(conf.isValid());
        // Each vpcd entry takes two neighbouring ports, one for each slot: entry i gets base+2i
        // and base+2i+1. The SIM with index k later connects to base+k, and simOf depends on the
        // same numbering.
        base = freePorts(2 * kEntries);
        QVERIFY(base != 0);
        for (int i = 0; i < kEntries; ++i)
            QVERIFY(writeVpcdReader(conf.filePath(QStringLiteral("vpcd%1").arg(i)), base + 2 * i,
                                    QStringLiteral("VSIM %1").arg(QChar('A' + i))));
        // The log goes to the temporary directory and vanishes with it unless PCSCD_LOG names
        // another place.
        QVERIFY(startSandboxPcscd(pcscd, conf.path(),
                                  qEnvironmentVariable("PCSCD_LOG", conf.filePath("pcscd.log")), {"-t", "20"}));

        // A SIM in every slot (vpcd waits for each slot's card in turn): T=0 cards in the first
        // slots, T=1 cards in the second.
        vsim::SimFiles files;
        files.smsp = {smspRecord()};
        for (int k = 0; k < 2 * kEntries; ++k) {
            sims.emplace_back(std::make_unique<vsim::VirtualSim>(
                files, k % 2 ? vsim::VirtualSim::Protocol::T1 : vsim::VirtualSim::Protocol::T0));
            sims.back()->start(quint16(base + k));
        }
        for (const auto &sim : sims)
            QTRY_VERIFY2_WITH_TIMEOUT(sim->connected(), "a virtual SIM did not reach vpcd", 30000);
        // Ready when pcscd lists the readers and the card answers.
        SmartCardSession s(nullptr, nullptr);
        // The whole request is repeated until an ICCID comes back, because SIMs connected to vpcd
        // do not yet mean that pcscd has listed the readers and powered the cards.
        QTRY_VERIFY_WITH_TIMEOUT(!s.servePath("/readICCID", params({}), {}).reply.value("ICCID").toString().isEmpty(), 60000);
    }
    void cleanupTestCase()
    {
        for (const auto &sim : sims)
            sim->stop();
        // This also runs when initTestCase skipped or failed early, so the daemon may not have
        // been started. It gets 10 seconds to end by itself before it is killed.
        if (pcscd.state() != QProcess::NotRunning) {
            pcscd.terminate();
            if (!pcscd.waitForFinished(10000))
                pcscd.kill();
        }
    }

    void readsIccidAndImsi()
    {
        // With neither device provider given, the session talks to the cards through pcscd. The
        // first provider serves the Bluetooth road, the second the writes, as the later tests
        // show.
        SmartCardSession s(nullptr, nullptr);
        const auto iccid = s.servePath("/readICCID", params({{"callback", "cb"}}), {});
        QCOMPARE(iccid.status, 200);
        QCOMPARE(iccid.reason, QByteArray("readICCID success"));
        // The card stores the digits with the halves of each byte swapped: 98 68 00 10 32 54 76 98
        // 10 F2 reads as 8986000123456789012f, the last f being filler.
        QCOMPARE(iccid.reply.value("ICCID").toString(), QStringLiteral("8986000123456789012f"));
        QCOMPARE(iccid.callback, QByteArray("cb"));
        // Headers are added only when a callback was asked for; the IMSI request below has none
        // and gets no headers.
        QCOMPARE(iccid.headers.size(), 3);
        const auto imsi = s.servePath("/readIMSI", params({}), {});
        // The text is the whole file with its byte halves swapped, not the bare IMSI: the length
        // byte 08 shows as 80, then comes a 9 from the first digit's byte, and the 15 digits
        // 001012345678901 follow.
        QCOMPARE(imsi.reply.value("IMSI").toString(), QStringLiteral("809001012345678901"));
        QVERIFY(imsi.headers.isEmpty());
        QCOMPARE(s.readIccidCommand(QJsonObject{{"cmd", "readICCID"}}).value("ICCID").toString(),
                 QStringLiteral("8986000123456789012f"));
    }

    void everyConnectionResetsTheCard()
    {
        SmartCardSession s(nullptr, nullptr);
        vsim::VirtualSim *first = simOf(s.listCardReaders().split(';').value(0));
        QVERIFY(first);
        // Earlier requests, the first of them in initTestCase, have already exchanged APDUs with
        // the cards, so the logs are emptied before the check of who was spoken to.
        for (const auto &sim : sims)
            sim->clearLog();
        QVERIFY(s.connectFirstCardReader());
        QVERIFY(first->resets() > 0);
        QCOMPARE(s.readICCIDByApdu(), QStringLiteral("8986000123456789012f"));
        s.disconnectCard();
        // Only the first listed reader's card was spoken to.
        for (const auto &sim : sims)
            QCOMPARE(sim->apdus().empty(), sim.get() != first);
    }

    void listingAndSessions()
    {
        SmartCardSession s(nullptr, nullptr);
        const auto list = s.servePath("/listCard", params({}), {});
        const QStringList names = list.reply.value("data").toString().split(';');
        // One entry with two slots makes two names; this count has to follow kEntries.
        QCOMPARE(names.size(), 2);
        QCOMPARE(list.reply.value("err_code").toInt(), 0);
        QCOMPARE(list.reply.value("err_msg").toString(), QStringLiteral("读取设备列表成功！"));
        // A hundred listings do not exhaust pcscd: each releases the context before.
        for (int i = 0; i < 100; ++i)
            s.servePath("/listCard", params({}), {});
        QCOMPARE(s.servePath("/readICCID", params({}), {}).status, 200);
        // The session API: connect the second reader by name, exchange, disconnect.
        const auto connected = s.servePath("/api/device/ConnectCard", params({}),
                                           QJsonDocument(QJsonObject{{"CardName", names.at(1)}}).toJson());
        QCOMPARE(connected.reply.value("err_code").toInt(), 0);
        // Three APDUs go out as one list, selecting 3F00 and 2FE2 and reading 0x0A bytes, but only
        // the last answer is returned: 10 bytes of ICCID and the status 9000. The short answers to
        // the two selects do not appear.
        const auto sent = s.servePath("/api/device/TransmitCard", params({}),
                                      R"({"APDU":"A0A40000023F00,A0A40000022FE2,A0B000000A"})");
        QCOMPARE(sent.reply.value("data").toString(), QStringLiteral("98680010325476981 0f29000").remove(' '));
        QVERIFY(!simOf(names.at(1))->apdus().empty());
        QCOMPARE(s.servePath("/api/device/DisconnectCard", params({}), {}).reply.value("err_code").toInt(), 0);
        // The connection is kept between requests until DisconnectCard, after which a transmit is
        // refused.
        QCOMPARE(s.servePath("/api/device/TransmitCard", params({}), R"({"APDU":"A0B000000A"})").reply.value("err_msg").toString(),
                 QStringLiteral("读卡器端口未打开！"));
        // A body that is not JSON names no reader, and this refusal is given under errMsg, whereas
        // the one above is under err_msg.
        QCOMPARE(s.servePath("/api/device/ConnectCard", params({}), "not json").reply.value("errMsg").toString(),
                 QStringLiteral("未设置读卡器！"));
    }

    void apduLists()
    {
        SmartCardSession s(nullptr, nullptr);
        // Blanks and lower-case digits within an APDU are accepted. The reply carries the last
        // answer under the key IMSI, though the file read here is the ICCID.
        const auto ok = s.servePath("/SendVqApdu", params({{"cmdlist", "A0A40000023F00,A0A40000022FE2,a0b0 00 00 0a"}}), {});
        QCOMPARE(ok.reply.value("IMSI").toString(), QStringLiteral("986800103254769810f29000"));
        // 10+600 hex digits make 305 bytes, more than a short APDU can hold, and the list is
        // refused with 202.
        const auto overlong = s.servePath("/SendVqApdu", params({{"cmdlist", "A0A4000002" + QByteArray(600, 'A')}}), {});
        QCOMPARE(overlong.status, 202);
        QCOMPARE(overlong.reply.value("result").toInt(), 1);
    }

    void concurrentRequests()
    {
        // One session is shared by all four threads, so their card connections must not get in
        // each other's way.
        SmartCardSession s(nullptr, nullptr);
        QAtomicInt good;
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&] {
                for (int i = 0; i < 8; ++i) {
                    const char *path = i % 2 ? "/readIMSI" : "/readICCID";
                    // The threads only count their successes, and the verdict is left to the
                    // test's own thread. The expected 32 is 4 threads times 8 requests.
                    if (s.servePath(path, params({}), {}).status == 200)
                        good.ref();
                }
            }));
            threads.last()->start();
        }
        for (QThread *t : threads) {
            // The threads use s and good by reference, so each has to be finished before the
            // function returns.
            QVERIFY(t->wait(120000));
            delete t;
        }
        QCOMPARE(good.loadRelaxed(), 32);
    }

    void simWrites_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("params");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("frame");
        // The IMSI 001012345678901 becomes 08 for the length, 09 for the first digit 0 joined with
        // a 9, and then the swapped pairs 10 10 32 54 76 98 10. One imsi parameter fills both
        // halves of the frame.
        QTest::newRow("imsi for both halves") << QByteArray("/writeIMSI") << QByteArray("imsi=001012345678901") << 200 << "0"
                                              << QByteArray::fromHex("0862" "080910103254769810" "080910103254769810");
        // The form the IMSI reads in writes the same EF IMSI contents.
        QTest::newRow("18-character form") << QByteArray("/writeIMSI") << QByteArray("imsi1=809001012345678901&imsi2=809001012345678901")
                                           << 200 << "0" << QByteArray::fromHex("0862" "080910103254769810" "080910103254769810");
        // Each value would be accepted on its own; it is the mixture of the two forms that is
        // refused, and nothing is sent to the reader.
        QTest::newRow("15 and 18 together") << QByteArray("/writeIMSI") << QByteArray("imsi1=001012345678901&imsi2=809001012345678901")
                                            << 202 << "Data length error!" << QByteArray();
        // The length of 15 is right and only the last character is no digit, yet the message is
        // the one for a wrong length.
        QTest::newRow("imsi not digits") << QByteArray("/writeIMSI") << QByteArray("imsi=00101234567890A") << 202
                                         << "Data length error!" << QByteArray();
        // The 11 digits are filled up with F to an even count and swapped in pairs: 12 34 56 78 90
        // 1F becomes 21 43 65 87 09 F1. The 68 before them is the country prefix 86 in the same
        // order.
        QTest::newRow("service centre") << QByteArray("/writeSMSC") << QByteArray("number=12345678901") << 200 << "0"
                                        << QByteArray::fromHex("0863" "01079168" "2143658709F1" "FFFFFF");
        QTest::newRow("ten digits") << QByteArray("/writeSMSC") << QByteArray("number=1234567890") << 202 << "数据长度不正确！"
                                    << QByteArray();
    }
    void simWrites()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, params);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QByteArray, frame);
        ReaderSimulator reader;
        reader.setAnswer(0x0862, {0x08, 0x62, 0x90});
        reader.setAnswer(0x0863, {0x08, 0x63, 0x90});
        QSharedPointer<ZVBleDevice> device(new ZVBleDevice(QStringLiteral("00:11:22:33:44:77")), &QObject::deleteLater);
        device->setSocketFactory([&] { return new FakeBleSocket(&reader, FakeBleSocket::Connect::Normal); });
        // Only the second provider is given, which is the one the write paths take their device
        // from.
        SmartCardSession s(nullptr, [device] { return device.staticCast<ZVDevice>(); });
        QMap<QByteArray, QByteArray> values;
        for (const QByteArray &pair : params.split('&'))
            values.insert(pair.left(pair.indexOf('=')), pair.mid(pair.indexOf('=') + 1));
        // The local byte array params hides the helper function of that name, hence the leading
        // colons.
        const auto answer = s.servePath(path, ::params(values), {});
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.reply.value("errorMsg").toString(), message);
        QByteArray written;
        // Seven bytes before the command and one after the data are cut off, so the rest starts
        // with 0862 or 0863 as in the table. If no write was sent, written stays empty, which is
        // what the refused rows expect.
        for (const auto &r : reader.requests())
            if (r.command == 0x0862 || r.command == 0x0863)
                written = QByteArray(reinterpret_cast<const char *>(r.frame.data()) + 7, int(r.frame.size()) - 8);
        QCOMPARE(written.toHex(), frame.toHex());
    }

    void writesWithoutDevice()
    {
        // The provider exists but hands out a null device, and the write must end in an ordinary
        // refusal.
        SmartCardSession s(nullptr, [] { return QSharedPointer<ZVDevice>(); });
        const auto answer = s.servePath("/writeSMSC", params({{"number", "12345678901"}}), {});
        QCOMPARE(answer.status, 202);
        QCOMPARE(answer.reply.value("result").toInt(), 1);
    }

    void bluetoothRoad()
    {
        ReaderSimulator reader;
        reader.setIccid("8986000123456789012f");
        reader.setAnswer(0x0802, {0x08, 0x02, 0x90});
        reader.setAnswer(0x0804, {0x08, 0x04, 0x90});
        reader.setVersion("ZV8003 BT");
        QSharedPointer<ZVBleDevice> device(new ZVBleDevice(QStringLiteral("00:11:22:33:44:88")), &QObject::deleteLater);
        device->setSocketFactory([&] { return new FakeBleSocket(&reader, FakeBleSocket::Connect::Normal); });
        // Here only the first provider is given, and with it the same paths that used pcscd above
        // go to the Bluetooth reader.
        SmartCardSession s([device] { return device.staticCast<ZVDevice>(); }, nullptr);
        QVERIFY(device->openDevice());   // the listing is the version the open learned
        const auto list = s.servePath("/listCard", params({}), {});
        QVERIFY(list.reply.value("data").toString().startsWith("ZV8003 BT"));
        const auto iccid = s.servePath("/readICCID", params({}), {});
        QCOMPARE(iccid.reply.value("ICCID").toString(), QStringLiteral("8986000123456789012f"));
        QVERIFY(!device->isOpen());   // closed after every card session
    }

    // Qt Test runs the slots in the order they are declared. This one stops the SIMs and does not
    // start them again, so a test that needs a card has to stand before it.
    void noCard()
    {
        for (const auto &sim : sims)
            sim->stop();
        SmartCardSession s(nullptr, nullptr);
        // pcscd takes a while to notice that the cards are gone, so the request is repeated for up
        // to 20 seconds until the message appears.
        QTRY_COMPARE_WITH_TIMEOUT(s.servePath("/readICCID", params({}), {}).reply.value("errorMsg").toString(),
                                  QStringLiteral("未识别到智能卡"), 20000);
        const auto imsi = s.servePath("/readIMSI", params({}), {});
        QCOMPARE(imsi.status, 202);
        QCOMPARE(imsi.reason, QByteArray("readIMSI fail"));
    }

private:
    // vpcd serves two slots per entry and handles one entry reliably: two readers.
    static constexpr int kEntries = 1;
    QTemporaryDir conf;
    quint16 base = 0;
    QProcess pcscd;
    // Index k is 2*entry+slot, the same number that is added to base for the port; even entries
    // speak T=0 and odd ones T=1.
    std::vector<std::unique_ptr<vsim::VirtualSim>> sims;

    // The SIM behind a listed reader name ("VSIM C 00 01": entry C, slot 1).
    vsim::VirtualSim *simOf(const QString &name) const
    {
        // "VSIM A 00 01" splits into four parts and gives entry 0 and slot 1, so k = 1. The name
        // in the comment above gives 2*2+1 = 5, which with a single entry lies past the two SIMs
        // and yields null. A letter before A makes the sum negative, and as size_t that is again
        // too large.
        const QStringList parts = name.split(' ');
        if (parts.size() < 4 || parts.at(1).size() != 1)
            return nullptr;
        const int entry = parts.at(1).at(0).unicode() - 'A';
        const int slot = parts.at(3).toInt();
        const size_t k = size_t(2 * entry + slot);
        return k < sims.size() ? sims[k].get() : nullptr;
    }
};

// Runs with a core application only, so no display is needed, while the event loop that the
// sockets and the QTRY macros depend on is there.
QTEST_GUILESS_MAIN(TestSmartCard)
#include "tst_smartcard.moc"
