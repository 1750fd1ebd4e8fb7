// The reader simulator alone: its answers to the reader commands, its framing into reports,
// its handling of what the host sends, and its scripted faults.

#include "readersim.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace readersim;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(readersim::Fault::Kind)

namespace {

QByteArray qt(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

Bytes bytes(const QByteArray &b)
{
    return Bytes(b.begin(), b.end());
}

Bytes hex(const char *h)
{
    return bytes(QByteArray::fromHex(h));
}

Card testCard()
{
    Card c;
    for (int i = 0; i < 256; ++i)
        c.text.push_back(uint8_t(i));
    for (int i = 0; i < 1024; ++i)
        c.photo.push_back(uint8_t(i * 7));
    return c;
}

// Splits a stream of reader output into frames (SAM or 0xBB), skipping zero filler.
QList<QByteArray> frames(const QByteArray &stream)
{
    QList<QByteArray> out;
    int pos = 0;
    while (pos < stream.size()) {
        if (stream[pos] == '\0') {
            ++pos;
            continue;
        }
        int total;
        if (quint8(stream[pos]) == 0xBB && pos + 4 <= stream.size())
            total = 4 + (quint8(stream[pos + 2]) << 8 | quint8(stream[pos + 3]));
        else if (pos + 7 <= stream.size())
            total = 7 + (quint8(stream[pos + 5]) << 8 | quint8(stream[pos + 6]));
        else
            break;
        out.append(stream.mid(pos, total));
        pos += total;
    }
    return out;
}

// The data of a SAM frame.
QByteArray samData(const QByteArray &frame)
{
    return frame.size() >= 8 ? frame.mid(7, frame.size() - 8) : QByteArray();
}

// Sends one request (data of a module frame) and takes the data of every answer frame.
QList<QByteArray> ask(ReaderSimulator &sim, const QByteArray &data, int kind = 1)
{
    sim.hostWrite(ReaderSimulator::encodeSam(bytes(data), kind));
    QList<QByteArray> out;
    for (const QByteArray &f : frames(qt(sim.takeStream())))
        out.append(samData(f));
    return out;
}

QByteArray allReports(ReaderSimulator &sim, QList<int> *lengths = nullptr)
{
    QByteArray out;
    Report r;
    while (sim.takeReport(r)) {
        out.append(reinterpret_cast<const char *>(r.data.data()), int(r.length));
        if (lengths)
            lengths->append(int(r.length));
    }
    return out;
}

void swapPairs(QByteArray &h, int n)
{
    for (int i = 0; i + 1 < n && i + 1 < h.size(); i += 2) {
        const char c = h[i];
        h[i] = h[i + 1];
        h[i + 1] = c;
    }
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kVersionText{'Z', 'V', 'S', 'I', 'M', ' ', 'V', '1', '.', '0', '.', '0'};

}  // namespace

class TestReaderSim : public QObject {
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<bool>("card");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");  // empty: no answer

        const QByteArray block = QByteArray::fromHex("01000400") + qt(testCard().text) + qt(testCard().photo);
        QTest::newRow("version") << false << QByteArray::fromHex("0901") << QByteArray::fromHex("090190") + "ZVSIM V1.0.0";
        QTest::newRow("physical id") << true << QByteArray::fromHex("0601")
                                     << QByteArray::fromHex("0601900801020304050607 08");
        QTest::newRow("physical id, no card") << false << QByteArray::fromHex("0601") << QByteArray::fromHex("060180");
        QTest::newRow("module id") << false << QByteArray::fromHex("12ff")
                                   << QByteArray::fromHex("12ff9005000100010000003930000 0d2040000");
        QTest::newRow("set module id") << false << QByteArray::fromHex("0912") + QByteArray(16, '\x07')
                                       << QByteArray::fromHex("091290");
        QTest::newRow("set module id, short") << false << QByteArray::fromHex("0912") + QByteArray(15, '\x07')
                                              << QByteArray();
        QTest::newRow("status") << false << QByteArray::fromHex("11ff") << QByteArray::fromHex("11ff90");
        QTest::newRow("find") << true << QByteArray::fromHex("2001") << QByteArray::fromHex("00009f");
        QTest::newRow("find, no card") << false << QByteArray::fromHex("2001") << QByteArray::fromHex("000080");
        QTest::newRow("select") << true << QByteArray::fromHex("2002") << QByteArray::fromHex("000090");
        QTest::newRow("select, no card") << false << QByteArray::fromHex("2002") << QByteArray::fromHex("000081");
        QTest::newRow("read") << true << QByteArray::fromHex("3001") << QByteArray::fromHex("000090") + block;
        QTest::newRow("read, no card") << false << QByteArray::fromHex("3001") << QByteArray::fromHex("000041");
        QTest::newRow("scan start") << false << QByteArray::fromHex("093c01") << QByteArray::fromHex("093c90");
        QTest::newRow("SIM select") << false << QByteArray::fromHex("0810a0a40000023f00") << QByteArray::fromHex("0810909f17");
        QTest::newRow("SIM unknown file") << false << QByteArray::fromHex("0810a0a40000021234") << QByteArray::fromHex("0810909404");
        QTest::newRow("success notice") << true << QByteArray::fromHex("090e01") << QByteArray();
        QTest::newRow("extended model notice") << true << QByteArray::fromHex("09100001") << QByteArray();
        QTest::newRow("unknown") << true << QByteArray::fromHex("7777") << QByteArray();
        QTest::newRow("IMSI write") << false << QByteArray::fromHex("0862") + QByteArray(18, '\x11')
                                    << QByteArray::fromHex("086290");
        QTest::newRow("IMSI write, short") << false << QByteArray::fromHex("0862") + QByteArray(9, '\x11')
                                           << QByteArray::fromHex("08626f");
        QTest::newRow("SMSC write") << false << QByteArray::fromHex("086301") + QByteArray(12, '\xFF')
                                    << QByteArray::fromHex("086390");
        QTest::newRow("SMSC write, no 01") << false << QByteArray::fromHex("086302") + QByteArray(12, '\xFF')
                                           << QByteArray::fromHex("08636f");
    }

    void answers()
    {
        QFETCH(bool, card);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        ReaderSimulator sim;
        if (card)
            sim.setCard(testCard());
        const QList<QByteArray> got = ask(sim, request);
        if (answer.isEmpty()) {
            QVERIFY(got.isEmpty());
        } else {
            QCOMPARE(got.size(), 1);
            QCOMPARE(got.first().toHex(), answer.toHex());
        }
        QCOMPARE(sim.requests().size(), size_t(1));
        QCOMPARE(sim.requests().front().command, uint32_t(quint8(request[0]) << 8 | quint8(request[1])));
        // A written module number is kept and read back by 12 FF.
        if (request.startsWith(QByteArray::fromHex("0912")) && !answer.isEmpty()) {
            QCOMPARE(qt(sim.moduleId()), request.mid(2));
            QCOMPARE(ask(sim, QByteArray::fromHex("12ff")).value(0).toHex(),
                     (QByteArray::fromHex("12ff90") + request.mid(2)).toHex());
        }
    }

    // The host swaps each digit pair of the SIM's answer; the simulator answers so that the
    // configured digits come out.
    void iccidAndImsi()
    {
        ReaderSimulator sim;
        sim.setIccid("89860312345678901234");
        sim.setImsi("460011234567890123");
        ask(sim, QByteArray::fromHex("0810A0A40000023F00"));
        ask(sim, QByteArray::fromHex("0810A0A40000022FE2"));
        QByteArray h = ask(sim, QByteArray::fromHex("0810A0B000000A")).value(0).mid(3).toHex();
        QCOMPARE(h.size(), 24);
        QCOMPARE(h.mid(20), QByteArray("9000"));
        swapPairs(h, 20);
        QCOMPARE(h.left(20), QByteArray("89860312345678901234"));

        ask(sim, QByteArray::fromHex("0810A0A40000027F20"));
        ask(sim, QByteArray::fromHex("0810A0A40000026F07"));
        h = ask(sim, QByteArray::fromHex("0810A0B0000009")).value(0).mid(3).toHex();
        swapPairs(h, 18);
        QCOMPARE(h.left(18), QByteArray("460011234567890123"));
        QCOMPARE(h.mid(18), QByteArray("9000"));
    }

    // The SIM writes are recorded; the SIM's IMSI becomes the first of the written pair.
    void simWrites()
    {
        ReaderSimulator sim;
        const QByteArray pair = QByteArray::fromHex("080910103254769810" "080910103254769811");
        ask(sim, QByteArray::fromHex("0862") + pair);
        QCOMPARE(qt(sim.writtenImsi()), pair);
        ask(sim, QByteArray::fromHex("0810A0A40000026F07"));
        QByteArray h = ask(sim, QByteArray::fromHex("0810A0B0000009")).value(0).mid(3).toHex();
        swapPairs(h, 18);
        QCOMPARE(h.left(18), QByteArray("809001012345678901"));
        const QByteArray smsc = QByteArray::fromHex("01" "079168" "2143658709f1" "ffffff");
        ask(sim, QByteArray::fromHex("0863") + smsc);
        QCOMPARE(qt(sim.writtenSmsc()), smsc);
        QVERIFY(sim.writtenSmsc().size() == 13);
    }

    // Each answer frame starts in a report of its own, zero-filled after the frame.
    void answersInReports()
    {
        ReaderSimulator sim;
        sim.setCard(testCard());
        sim.hostWrite(ReaderSimulator::encodeSam(hex("0901")));
        sim.hostWrite(ReaderSimulator::encodeSam(hex("3001")));
        QCOMPARE(sim.pendingReports(), size_t(1 + 21));
        QList<int> lengths;
        const QByteArray out = allReports(sim, &lengths);
        QList<int> full;
        for (int i = 0; i < 22; ++i)
            full.append(64);
        QCOMPARE(lengths, full);
        const QByteArray version = qt(ReaderSimulator::encodeSam(cat(hex("090190"), kVersionText)));
        QCOMPARE(out.left(version.size()), version);
        QCOMPARE(out.mid(version.size(), 64 - version.size()), QByteArray(64 - version.size(), '\0'));
        QCOMPARE(out.mid(64, 5), QByteArray::fromHex("aaaaaa9669"));
        QCOMPARE(frames(out).size(), 2);
        QCOMPARE(frames(out).at(1).size(), 7 + 1 + 3 + 4 + 256 + 1024);
    }

    // Host bytes as a stream or as zero-filled reports; frames cut anywhere; what is not a
    // frame is counted and not answered.
    void hostInput()
    {
        ReaderSimulator sim;
        const Bytes version = ReaderSimulator::encodeSam(hex("0901"));
        Bytes report = version;
        report.resize(64, 0);
        sim.hostWrite(report);
        QCOMPARE(frames(qt(sim.takeStream())).size(), 1);

        // Cut inside the preamble and inside the length.
        sim.hostWrite(version.data(), 3);
        sim.hostWrite(version.data() + 3, 3);
        QVERIFY(!sim.reportDue());
        sim.hostWrite(version.data() + 6, version.size() - 6);
        QCOMPARE(frames(qt(sim.takeStream())).size(), 1);

        // The fixed text a card reader writes at start, garbage, a bad checksum, a zero length.
        sim.clearHistory();
        sim.hostWrite(bytes("9e3b71c0d5fa4826"));
        Bytes bad = version;
        bad.back() ^= 0xFF;
        sim.hostWrite(bad);
        sim.hostWrite(hex("aaaaaa96690000"));
        sim.hostWrite(hex("aaaaaa5500"));
        QVERIFY(!sim.reportDue());
        QCOMPARE(sim.discardedBytes(), size_t(16 + version.size() + 7 + 4));
        for (const Request &r : sim.requests())
            QCOMPARE(int(r.kind), int(Request::Kind::Raw));
        // Still in step afterwards.
        sim.hostWrite(version);
        QCOMPARE(frames(qt(sim.takeStream())).size(), 1);
        QCOMPARE(sim.hostWrites().size(), size_t(5));
    }

    void faults_data()
    {
        QTest::addColumn<Fault::Kind>("kind");
        QTest::addColumn<QList<int>>("lengths");  // report lengths of the faulty answer
        QTest::addColumn<bool>("decodes");        // its frame is intact

        QTest::newRow("drop") << Fault::Kind::Drop << QList<int>{} << false;
        QTest::newRow("garble") << Fault::Kind::Garble << QList<int>{64} << false;
        QTest::newRow("bad checksum") << Fault::Kind::BadChecksum << QList<int>{64} << false;
        QTest::newRow("bad preamble") << Fault::Kind::BadPreamble << QList<int>{64} << false;
        QTest::newRow("oversize") << Fault::Kind::Oversize << QList<int>{64} << false;
        QTest::newRow("split") << Fault::Kind::Split << QList<int>{5, 7, 7, 4} << true;
        QTest::newRow("short report") << Fault::Kind::ShortReport << QList<int>{5} << false;
        QTest::newRow("replace") << Fault::Kind::Replace << QList<int>{64} << false;
    }

    // A fault hits the next matching answer only; the answer after it is whole again.
    void faults()
    {
        QFETCH(Fault::Kind, kind);
        QFETCH(QList<int>, lengths);
        QFETCH(bool, decodes);
        ReaderSimulator sim;
        Fault f;
        f.kind = kind;
        f.command = 0x0901;
        f.pieces = {5, 7};
        f.bytes = hex("0102030405");
        sim.addFault(f);
        const QByteArray good = qt(ReaderSimulator::encodeSam(cat(hex("090190"), kVersionText)));

        sim.hostWrite(ReaderSimulator::encodeSam(hex("2001")));  // another command: untouched
        QCOMPARE(sim.pendingReports(), size_t(1));
        sim.clearOutput();

        sim.hostWrite(ReaderSimulator::encodeSam(hex("0901")));
        QList<int> got;
        const QByteArray out = allReports(sim, &got);
        QCOMPARE(got, lengths);
        QCOMPARE(out.left(good.size()) == good, decodes);

        sim.hostWrite(ReaderSimulator::encodeSam(hex("0901")));
        QCOMPARE(allReports(sim).left(good.size()), good);
    }

    void statusAndDelay()
    {
        ReaderSimulator sim;
        sim.setCard(testCard());
        Fault status;
        status.kind = Fault::Kind::Status;
        status.command = 0x2001;
        status.status = 0x80;
        status.count = 2;
        sim.addFault(status);
        QCOMPARE(ask(sim, QByteArray::fromHex("2001")).value(0).toHex(), QByteArray("000080"));
        QCOMPARE(ask(sim, QByteArray::fromHex("2001")).value(0).toHex(), QByteArray("000080"));
        QCOMPARE(ask(sim, QByteArray::fromHex("2001")).value(0).toHex(), QByteArray("00009f"));
        status.command = 0x0901;
        status.status = 0x6F;
        status.count = 1;
        sim.addFault(status);
        QCOMPARE(ask(sim, QByteArray::fromHex("0901")).value(0).toHex(), QByteArray("09016f"));

        Fault delay;
        delay.kind = Fault::Kind::Delay;
        delay.delay = 150ms;
        sim.addFault(delay);
        sim.hostWrite(ReaderSimulator::encodeSam(hex("0901")));
        sim.pushFrame(hex("091390"));  // comes after the delayed answer, not before
        QCOMPARE(sim.pendingReports(), size_t(2));
        QVERIFY(!sim.reportDue());
        QVERIFY(sim.waitForReport(5000ms));
        const QList<QByteArray> f = frames(qt(sim.takeStream()));
        QCOMPARE(f.size(), 2);
        QCOMPARE(samData(f.at(1)).toHex(), QByteArray("091390"));

        sim.setResponsive(false);
        QVERIFY(ask(sim, QByteArray::fromHex("0901")).isEmpty());
        QVERIFY(!sim.waitForReport(20ms));
    }

    void overridesAndHandler()
    {
        ReaderSimulator sim;
        sim.setAnswer(0x0901, hex("0901900000"));
        QCOMPARE(ask(sim, QByteArray::fromHex("0901")).value(0).toHex(), QByteArray("0901900000"));
        sim.setApduAnswer(hex("a0f2000016"), hex("019000"));
        QCOMPARE(ask(sim, QByteArray::fromHex("0810a0f2000016")).value(0).toHex(), QByteArray("081090019000"));
        sim.setHandler([](ReaderSimulator &r, const Request &q) {
            if (q.command != 0x0940)
                return false;
            r.emitFrame(hex("094090"));
            r.emitFrame(hex("094190"));
            return true;
        });
        const QList<QByteArray> got = ask(sim, QByteArray::fromHex("0940aa"));
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(1).toHex(), QByteArray("094190"));
    }

    void cardFromFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Card c = testCard();
        auto write = [&](const char *name, const Bytes &b) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(qt(b));
        };
        ReaderSimulator sim;
        std::string error;
        QVERIFY(!sim.loadCard(dir.path().toStdString(), &error));
        QVERIFY(error.find("text.bin") != std::string::npos);
        write("text.bin", c.text);
        write("photo.bin", Bytes(1000, 1));
        QVERIFY(!sim.loadCard(dir.path().toStdString(), &error));
        QVERIFY(error.find("1024") != std::string::npos);
        QVERIFY(!sim.hasCard());
        write("photo.bin", c.photo);
        QVERIFY(sim.loadCard(dir.path().toStdString(), &error));
        QVERIFY(sim.hasCard());
        const QByteArray answer = ask(sim, QByteArray::fromHex("3001")).value(0);
        QCOMPARE(answer.mid(7, 256), qt(c.text));
        QCOMPARE(answer.mid(7 + 256), qt(c.photo));
        sim.removeCard();
        QCOMPARE(ask(sim, QByteArray::fromHex("2001")).value(0).toHex(), QByteArray("000080"));
    }

    void encryptingReader()
    {
        ReaderSimulator sim;
        sim.setMode(Mode::EncryptingBb);
        sim.setVersion("ENC V1");
        sim.hostWrite(hex("bb01000100"));
        QList<QByteArray> f = frames(qt(sim.takeStream()));
        QCOMPARE(f.size(), 1);
        QCOMPARE(f.first(), qt(ReaderSimulator::encodeBb(0x01, Bytes{'E', 'N', 'C', ' ', 'V', '1'})));
        sim.hostWrite(ReaderSimulator::encodeBb(0x02, {}));
        f = frames(qt(sim.takeStream()));
        QCOMPARE(f.first().size(), 4 + 24 + 1);
        sim.hostWrite(hex("bb01000101"));  // bad checksum
        QVERIFY(!sim.reportDue());
        // The card channel goes through command 03.
        sim.setCard(testCard());
        sim.hostWrite(ReaderSimulator::encodeBb(0x03, hex("aaaaaa5aa5000a1d000000000008010816")));
        f = frames(qt(sim.takeStream()));
        QCOMPARE(f.size(), 1);
        QCOMPARE(f.first().mid(4, 5), QByteArray::fromHex("aaaaaa5aa5"));
        QCOMPARE(f.first().mid(11, 2), QByteArray::fromHex("0800"));
        // Outside that mode a 0xBB byte is garbage.
        ReaderSimulator sam;
        sam.hostWrite(hex("bb01000100"));
        QVERIFY(!sam.reportDue());
        QCOMPARE(sam.discardedBytes(), size_t(3));  // the zero bytes count as filler
    }

    // The card dialogue of readers without a security module of their own.
    void cloudDialogue()
    {
        ReaderSimulator sim;
        sim.setCard(testCard());
        CloudDialogue dialogue;
        dialogue.dn = hex("00112233445566778899aabbccddeeff");
        dialogue.prereadFrames = 26;
        sim.setCloudDialogue(dialogue);

        QList<QByteArray> got = ask(sim, QByteArray::fromHex("1d000000000008010 8"), 2);
        QCOMPARE(got.size(), 1);
        QVERIFY(got.first().startsWith(QByteArray::fromHex("0800")));
        got = ask(sim, QByteArray::fromHex("00a40000026002"), 2);
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(1).left(16), qt(dialogue.dn));
        got = ask(sim, QByteArray::fromHex("0102520af00304"), 2);
        QCOMPARE(got.size(), 2);
        got = ask(sim, QByteArray::fromHex("520af0"), 2);
        QCOMPARE(got.size(), 26);
        QCOMPARE(got.last().left(6), QByteArray(6, '\0'));
        for (int i = 0; i < got.size() - 1; ++i)
            QVERIFY(got.at(i).left(6) != QByteArray(6, '\0'));
        // The success notice is taken without an answer.
        QVERIFY(ask(sim, QByteArray::fromHex("091d9080")).isEmpty());

        sim.removeCard();
        got = ask(sim, QByteArray::fromHex("1d0000000000080108"), 2);
        QCOMPARE(got.size(), 1);
        QVERIFY(!got.first().startsWith(QByteArray::fromHex("0800")));
    }

    // The SAM box answers a cloud model's card dialogue relayed to it frame by frame, as the
    // terminal and the cloud client pass it: it puts the card together from the card's frames
    // alone (the step-11 change included), repeats an unanswered question and refuses a card
    // whose slices come out of order.
    void samBoxReadsRelayedCard_data()
    {
        QTest::addColumn<bool>("outOfOrder");
        QTest::newRow("in order") << false;
        QTest::newRow("slice out of order") << true;
    }
    void samBoxReadsRelayedCard()
    {
        QFETCH(bool, outOfOrder);
        ReaderSimulator card;
        card.setCard(testCard());
        ReaderSimulator box;
        box.setSamBox(true);
        box.setSamBoxRepeat(20ms);
        QCOMPARE(ask(box, QByteArray::fromHex("11ff")).value(0), QByteArray::fromHex("11ff90"));

        QVERIFY(!ask(card, QByteArray::fromHex("1d0000000000080108"), 2).isEmpty());
        QList<QByteArray> fromCard = ask(card, QByteArray::fromHex("00a40000026002"), 2);
        QList<QByteArray> q = ask(box, QByteArray::fromHex("3001"));
        QCOMPARE(q.size(), 1);
        QCOMPARE(box.samBoxStep(), 3);
        // Unanswered, the question comes again.
        QTest::qWait(60);
        QVERIFY(frames(qt(box.takeStream())).contains(qt(ReaderSimulator::encodeSam(bytes(q.first()), 2))));
        int step = 3;
        QByteArray result;
        while (result.isEmpty()) {
            QVERIFY2(step <= 31, "the box asked beyond step 31");
            if (q.first().contains(QByteArray::fromHex("520af0")))
                fromCard += ask(card, q.first(), 2);
            QVERIFY(!fromCard.isEmpty());
            QByteArray answer = fromCard.takeFirst();
            if (step == 11)
                answer[answer.size() - 5] = 0;  // the cloud client's change at step 11
            if (outOfOrder && step == 12)
                answer = fromCard.takeFirst();
            q = ask(box, answer, 2);
            QCOMPARE(q.size(), 1);
            if (step == 31)
                result = q.first();
            ++step;
        }
        QCOMPARE(box.samBoxStep(), 0);
        if (outOfOrder) {
            QCOMPARE(result, QByteArray::fromHex("000041"));
            return;
        }
        QCOMPARE(step, 32);
        const Card c = testCard();
        QCOMPARE(result, QByteArray::fromHex("00009001000400") + qt(c.text) + qt(c.photo));
    }

    // Output listeners hear about every queued answer and push.
    void listenerAndPushes()
    {
        ReaderSimulator sim;
        int calls = 0;
        sim.setOutputListener([&calls] { ++calls; });
        sim.hostWrite(ReaderSimulator::encodeSam(hex("0901")));
        sim.pushFrame(hex("091390414243"));
        sim.pushReport(hex("0102"));
        sim.pushRaw(Bytes(100, 0x11));
        QCOMPARE(calls, 4);
        QList<int> lengths;
        allReports(sim, &lengths);
        QCOMPARE(lengths, (QList<int>{64, 64, 2, 64, 64}));
    }
};

QTEST_GUILESS_MAIN(TestReaderSim)
#include "tst_readersim.moc"
