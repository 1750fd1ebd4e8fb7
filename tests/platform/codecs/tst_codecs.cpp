/*
 * Runs the frame codecs SAMProtocal and EncProtocal against hand-written byte strings and pins how
 * they size, decode, encode and match frames. Many tests come in pairs: Qt Test calls the function
 * ending in _data to fill a table, then runs its partner once for each row. Before each run init()
 * empties g_messages and routes Qt's log output into it, so a test can assert on what a codec
 * logged as well as on what it returned. The program profile is shared state too: main() sets it
 * to Service, and a test that changes it must put it back.
 */
#include "platform/encprotocal.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "platform/samprotocal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// fromHex() skips characters that are not hex digits, so the literals below may hold spaces to set
// parts of a frame apart, even in the middle of a byte.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Collects the warnings and critical messages the codecs write.
QStringList g_messages;
void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Everything except debug output is kept, so an info line would also count in the tests that
    // expect an empty list or exactly one message.
    if (type != QtDebugMsg)
        g_messages << text;
}
} // namespace

// Both frame kinds carry a two-byte big-endian length that counts the data plus one checksum byte.
// The checksum is the XOR of the length bytes and the data, without the preamble: 00^03^09^01 =
// 0B. In a 0xBB frame the command byte goes in as well: 01^00^03^12^34 = 24.
class CodecTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Runs before every data row, not just once per test function, so messages of one row
        // never leak into the next.
        g_messages.clear();
        qInstallMessageHandler(collect);
    }
    void cleanup() { qInstallMessageHandler(nullptr); }

    // check() returns how many bytes are still missing, 0 once a frame is whole, or -1 if the
    // bytes cannot be a frame. It also sets kind from the preamble.
    void samCheck_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("needed");
        QTest::addColumn<int>("kind");
        QTest::newRow("empty") << QByteArray() << 7 << 1;
        // The preamble is not judged until the seven header bytes are there: six bytes of anything
        // just ask for one more, and kind keeps its default of 1.
        QTest::newRow("six foreign bytes") << hex("010203040506") << 1 << 1;
        QTest::newRow("preamble only") << hex("AAAAAA9669") << 2 << 1;
        // The length 3 makes the frame 7 + 3 = 10 bytes, and nine are present.
        QTest::newRow("missing checksum") << hex("AAAAAA9669000309 01") << 1 << 1;
        QTest::newRow("whole frame") << hex("AAAAAA9669000309010B") << 0 << 1;
        QTest::newRow("frame and more") << hex("AAAAAA9669000309010B0000") << 0 << 1;
        QTest::newRow("card channel") << hex("AAAAAA5AA50004900000") << 1 << 2;
        QTest::newRow("foreign preamble") << hex("AAAAAA9600000309") << -1 << 0;
        // A length of zero leaves no room for the checksum, so the frame is refused although its
        // preamble has already set kind to 1.
        QTest::newRow("length zero") << hex("AAAAAA96690000") << -1 << 1;
        QTest::newRow("long frame header") << hex("AAAAAA9669FFFF") << 0xFFFF << 1;
    }

    void samCheck()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, needed);
        QFETCH(int, kind);
        SAMProtocal p;
        QCOMPARE(p.check(bytes), needed);
        QCOMPARE(p.kind, kind);
    }

    void samDecodeCardChannel()
    {
        SAMProtocal p;
        QVERIFY(p.decode(hex("AAAAAA5AA5000490000094")));
        QCOMPARE(p.kind, 2);
        QCOMPARE(int(p.length), 4);
        QCOMPARE(p.data, hex("900000"));
        QCOMPARE(int(p.checksum), 0x94);
        QVERIFY(g_messages.isEmpty());
    }

    // A wrong checksum is only logged here: decode() still succeeds and hands over the data.
    // EncProtocal refuses such a frame, see encDecodeRefuses_data(). The message is in decimal:
    // 149 is 0x95 as received, 148 is 0x94 as calculated.
    void samDecodeKeepsBadChecksum()
    {
        SAMProtocal p;
        QVERIFY(p.decode(hex("AAAAAA5AA5000490000095")));
        QCOMPARE(p.data, hex("900000"));
        QCOMPARE(g_messages, QStringList{"SAMVProtocal::decode check sum error!! get 149  calculate 148"});
    }

    void samDecodeRefuses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("foreign preamble") << hex("0102030405000309010B") << "preamble error";
        // Too few bytes to hold the five-byte preamble count as a preamble error, while a cut
        // after the preamble is a length error.
        QTest::newRow("short") << hex("AAAAAA96") << "preamble error";
        QTest::newRow("header cut") << hex("AAAAAA966900") << "data length error ";
        QTest::newRow("length beyond buffer") << hex("AAAAAA966900050901") << "data length error ";
        QTest::newRow("length zero") << hex("AAAAAA9669000001") << "data length error ";
    }

    void samDecodeRefuses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        SAMProtocal p;
        // Marker values that a refused frame must leave untouched, so a caller never sees half of
        // a bad frame in data or checksum.
        p.data = "kept";
        p.checksum = 7;
        QVERIFY(!p.decode(bytes));
        QCOMPARE(p.data, QByteArray("kept"));
        QCOMPARE(int(p.checksum), 7);
        QCOMPARE(g_messages.size(), 1);
        // Only the start is compared, because the codec adds the number of bytes it was given
        // behind the text.
        QVERIFY2(g_messages.first().startsWith(message), qPrintable(g_messages.first()));
    }

    void samEncode_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("version query") << 1 << hex("0901") << hex("AAAAAA9669000309010B");
        QTest::newRow("empty data") << 1 << QByteArray() << hex("AAAAAA9669000101");
        QTest::newRow("card channel") << 2 << hex("900000") << hex("AAAAAA5AA5000490000094");
        QTest::newRow("unknown kind") << 3 << hex("0901") << QByteArray();
        // 0xFFFF data bytes plus the checksum make 0x10000, which no longer fits the two length
        // bytes, so encode() returns an empty array.
        QTest::newRow("too long") << 1 << QByteArray(0xFFFF, '\x01') << QByteArray();
    }

    void samEncode()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, frame);
        SAMProtocal p;
        p.kind = kind;
        p.data = data;
        QCOMPARE(p.encode(), frame);
        if (!frame.isEmpty()) {
            QCOMPARE(int(p.length), data.size() + 1);
            // encode() also updates length and checksum in the object. The cast to quint8 matters
            // because back() is a char: where char is signed, 0x94 would compare as -108.
            QCOMPARE(int(p.checksum), int(quint8(frame.back())));
            SAMProtocal back;
            QCOMPARE(back.check(frame), 0);
            QVERIFY(back.decode(frame));
            QCOMPARE(back.data, data);
        }
    }

    // The largest length, 0xFFFF, includes the checksum, so kMaxData is one less, and the whole
    // frame is the seven header bytes plus 0xFFFF.
    void samLongestFrameRoundTrips()
    {
        SAMProtocal p;
        p.data = QByteArray(SAMProtocal::kMaxData, '\x5A');
        const QByteArray frame = p.encode();
        QCOMPARE(frame.size(), 7 + 0xFFFF);
        SAMProtocal back;
        QCOMPARE(back.check(frame), 0);
        QVERIFY(back.decode(frame));
        QCOMPARE(back.data.size(), SAMProtocal::kMaxData);
    }

    // The command is the first two data bytes, high byte first. A missing byte reads as zero, so
    // the single byte 09 gives 0x0900 and empty data gives 0.
    void samCommand_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("command");
        QTest::newRow("apdu list") << hex("0810A0B0") << 0x0810;
        QTest::newRow("one byte") << hex("09") << 0x0900;
        QTest::newRow("none") << QByteArray() << 0;
    }

    void samCommand()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, command);
        SAMProtocal p;
        p.data = data;
        QCOMPARE(p.command(), command);
        QCOMPARE(p.headerSize(), 7);
    }

    // Pins the defaults of a fresh object, and that it survives a trip through QVariant with its
    // data intact.
    void samIsAValue()
    {
        SAMProtocal p;
        QCOMPARE(p.kind, 1);
        QCOMPARE(int(p.length), 0);
        QVERIFY(p.data.isEmpty());
        p.data = hex("0901");
        const QVariant v = QVariant::fromValue(p);
        QCOMPARE(v.value<SAMProtocal>().data, hex("0901"));
    }

    // Same contract as samCheck_data(), but the header is four bytes: three bytes ask for one
    // more, and a header with length 3 asks for three.
    void encCheck_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("needed");
        QTest::newRow("three bytes") << hex("BB0100") << 1;
        QTest::newRow("header") << hex("BB010003") << 3;
        QTest::newRow("whole frame") << hex("BB01000312 3424") << 0;
        QTest::newRow("frame and more") << hex("BB0100031234240000") << 0;
        QTest::newRow("foreign") << hex("AB010003") << -1;
        QTest::newRow("length zero") << hex("BB010000") << -1;
    }

    void encCheck()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, needed);
        EncProtocal p;
        QCOMPARE(p.check(bytes), needed);
    }

    void encEncode_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("version request") << 1 << QByteArray() << hex("BB01000100");
        QTest::newRow("with data") << 1 << hex("1234") << hex("BB0100031234 24");
        // An oversized payload gives an empty frame, as in samEncode_data().
        QTest::newRow("too long") << 1 << QByteArray(0xFFFF, 'x') << QByteArray();
    }

    void encEncode()
    {
        QFETCH(int, command);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, frame);
        EncProtocal p;
        p.commandByte = command;
        p.data = data;
        QCOMPARE(p.encode(), frame);
        QCOMPARE(p.headerSize(), 4);
    }

    void encDecode()
    {
        EncProtocal p;
        // The last 00 lies behind the checksum and must be ignored.
        QVERIFY(p.decode(hex("BB01000312342400")));
        QCOMPARE(p.command(), 1);
        QCOMPARE(p.data, hex("1234"));
        QVERIFY(g_messages.isEmpty());

        // Decoding again into the same object replaces the earlier command. commandByte is signed,
        // so 0x90 reads as 144 - 256 = -112.
        QVERIFY(p.decode(hex("BB90000200" "92")));
        QCOMPARE(p.commandByte, -112);
    }

    void encDecodeRefuses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // Unlike the other codec, this one treats a wrong checksum as a failure: 37 is the
        // received 0x25, 36 the calculated 0x24.
        QTest::newRow("bad checksum") << hex("BB010003123425")
                                      << "EncProtocal::decode check sum error!! get 37  calculate 36";
        QTest::newRow("foreign") << hex("AB010003123424") << "preamble error";
        QTest::newRow("empty") << QByteArray() << "preamble error";
        QTest::newRow("short") << hex("BB0100") << "data length error ";
        QTest::newRow("length beyond") << hex("BB01000912") << "data length error ";
    }

    void encDecodeRefuses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        EncProtocal p;
        QVERIFY(!p.decode(bytes));
        QCOMPARE(g_messages.size(), 1);
        QVERIFY2(g_messages.first().startsWith(message), qPrintable(g_messages.first()));
    }

    // One answer rule for every device: the request's codec says which frame answers it.
    void answerMatching_data()
    {
        QTest::addColumn<int>("program");
        QTest::addColumn<bool>("bb");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<int>("match");
        const int needMore = int(ZVProtocal::Match::NeedMore);
        const int answer = int(ZVProtocal::Match::Answer);
        const int other = int(ZVProtocal::Match::Other);
        const int service = int(Profile::Service);
        const QByteArray version = hex("AAAAAA9669000309010B");
        const QByteArray findCard = hex("AAAAAA96690003200123");
        QTest::newRow("echoed code") << service << false << version << hex("AAAAAA9669000409019094") << answer;
        QTest::newRow("echo on the card channel") << service << false << version << hex("AAAAAA5AA5000409019094") << answer;
        QTest::newRow("status bytes of a card command") << service << false << findCard << hex("AAAAAA96690004 00009F9B") << answer;
        QTest::newRow("status bytes on the card channel") << service << false << findCard << hex("AAAAAA5AA50004 00009F9B") << other;
        // Data that merely begins with zeros must not pass for status bytes, or a read still under
        // way would be taken as answered.
        QTest::newRow("zeros of a cloud read's dialogue") << service << false << hex("AAAAAA96690003060104")
                                                            << hex("AAAAAA5AA5000A 0000000000001122330A") << other;
        QTest::newRow("status bytes of another command") << service << false << version << hex("AAAAAA96690004 00009F9B") << other;
        QTest::newRow("another code") << service << false << version << hex("AAAAAA96690004 06019093") << other;
        // Only the first byte of the code has arrived. It agrees with the request, but the second
        // could still differ, so the verdict has to wait.
        QTest::newRow("code not there yet") << service << false << version << hex("AAAAAA966900040 9") << needMore;
        QTest::newRow("header not there yet") << service << false << version << hex("AAAAAA") << needMore;
        QTest::newRow("frame too short for a code") << service << false << version << hex("AAAAAA96690001 01") << other;
        QTest::newRow("garbage") << service << false << version << hex("0102030405060708090A") << other;
        QTest::newRow("zero length") << service << false << version << hex("AAAAAA96690000 0901") << other;
        QTest::newRow("0xBB command byte") << service << true << hex("BB01000100") << hex("BB0100020041") << answer;
        QTest::newRow("0xBB other command") << service << true << hex("BB01000100") << hex("BB0300020043") << other;
        QTest::newRow("0xBB not there yet") << service << true << hex("BB01000100") << hex("BB") << needMore;
        // Under the two desktop profiles a frame with a different code still counts as the answer,
        // while an incomplete header and garbage are judged as under Service.
        for (const int desktop : {int(Profile::Desktop), int(Profile::Setup)}) {
            const char *name = desktop == int(Profile::Desktop) ? "idstation" : "devsetup";
            QTest::addRow("%s: another code", name) << desktop << false << version << hex("AAAAAA96690004 09129080") << answer;
            QTest::addRow("%s: header not there yet", name) << desktop << false << version << hex("AAAAAA9669") << needMore;
            QTest::addRow("%s: garbage", name) << desktop << false << version << hex("0102030405060708") << other;
        }
    }

    void answerMatching()
    {
        QFETCH(int, program);
        QFETCH(bool, bb);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, received);
        QFETCH(int, match);
        initProgram(Profile(program));
        // A failing QCOMPARE returns from the function at once, so a scope guard is needed to put
        // the profile back for the tests that follow.
        const auto restore = qScopeGuard([] { initProgram(Profile::Service); });
        SAMProtocal sam;
        EncProtocal enc;
        // The cast gives both branches a common type. The call then goes through the base class,
        // as it would for code that does not know which codec it holds.
        const ZVProtocal &codec = bb ? static_cast<const ZVProtocal &>(enc) : sam;
        QCOMPARE(int(codec.matchAnswer(request, received)), match);
    }

    // Where the next frame starts: behind the checksum, at the next report, or nowhere.
    void nextFrameStart_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("next");
        const QByteArray frame = hex("AAAAAA9669000409019094");
        QTest::newRow("right behind") << frame + frame << frame.size();
        // Two bytes of a preamble are enough to count as a start, so a frame split between two
        // reads is not dropped.
        QTest::newRow("first bytes of a preamble behind") << frame + hex("AAAA") << frame.size();
        QTest::newRow("at the next report") << frame + QByteArray(64 - frame.size(), '\0') + frame << 64;
        QTest::newRow("filler only") << frame + QByteArray(64 - frame.size(), '\0') << -1;
        QTest::newRow("frame alone") << frame << -1;
        QTest::newRow("frame not whole") << frame.left(8) << -1;
    }

    void nextFrameStart()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, next);
        SAMProtocal p;
        QCOMPARE(p.nextFrameStart(bytes, 64), next);
    }

    // Tells frames the reader sends unasked from answers to a request: every card channel row is a
    // push, while on the other channel the code at the start of the data decides.
    void readerPushes_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("push");
        QTest::newRow("code scanned") << hex("AAAAAA9669000609139031 32B7") << true;
        QTest::newRow("scan timed out") << hex("AAAAAA96690004093C4178") << true;
        QTest::newRow("card placed") << hex("AAAAAA966900042011 90A5") << true;
        QTest::newRow("card channel") << hex("AAAAAA5AA5000490000094") << true;
        QTest::newRow("answer to a card command") << hex("AAAAAA96690004 00009094") << false;
        QTest::newRow("version answer") << hex("AAAAAA9669000409019094") << false;
        // The code 2011 counts as a push in the "card placed" row; here the length promises six
        // bytes and three are there, so the answer is false.
        QTest::newRow("not whole") << hex("AAAAAA966900062011 90") << false;
    }

    void readerPushes()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, push);
        SAMProtocal p;
        QCOMPARE(p.isReaderPush(frame), push);
    }

    // A frame that fails to decode is card data as often as not: the log at info level shows
    // what failed and how long the bytes were, never the bytes.
    void failedDecodeKeepsCardBytesOutOfTheLog_data()
    {
        QTest::addColumn<bool>("bb");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        // The explicit size is needed because the bytes contain zeros, at which a plain C string
        // would end. The card data is 7 + 26 = 33 bytes, so the truncated frame is 5 + 2 + 33 =
        // 40, the number its log line must show.
        const QByteArray card = QByteArray("\x00\x00\x90\x01\x00\x04\x00", 7) + QByteArray("CARDHOLDER NAME 1234567890");
        // The length bytes 05 08 promise 1288 bytes, far more than follow, which forces the length
        // error.
        QByteArray truncated = hex("AAAAAA9669") + QByteArray("\x05\x08", 2) + card;
        QTest::newRow("card answer cut short") << false << truncated << "data length error  len= 40";
        QTest::newRow("card answer behind garbage") << false << hex("00") + truncated << "preamble error len= 41";
        QTest::newRow("0xBB card answer cut short") << true << hex("BB030508") + card << "data length error  len= 37";
        QTest::newRow("0xBB garbage") << true << hex("00") + card << "preamble error len= 34";
    }

    void failedDecodeKeepsCardBytesOutOfTheLog()
    {
        QFETCH(bool, bb);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        QTemporaryDir dir;
        LogSettings info;
        info.path = dir.path();
        info.maxSeverity = 4;
        const QString file = configureLogging(info, dir.path(), "cardhub.log");
        QVERIFY(!file.isEmpty());
        // Runs on every way out, including a failed check, and puts collect() back in place of the
        // file logging. It is declared after dir, so logging stops before the temporary directory
        // is removed.
        const auto restore = qScopeGuard([] {
            shutdownLogging();
            qInstallMessageHandler(collect);
        });
        if (bb) {
            EncProtocal p;
            QVERIFY(!p.decode(bytes));
        } else {
            SAMProtocal p;
            QVERIFY(!p.decode(bytes));
        }
        // Logging is shut down before the file is read, so the read does not depend on a log that
        // is still open. The guard calls it a second time on the way out.
        shutdownLogging();
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray log = f.readAll();
        // Without this check the search below would also pass on an empty log.
        QVERIFY2(log.contains(line.toUtf8()), log.constData());
        // The name is looked for as plain text and in two hex notations, with both sides in upper
        // case so that the case of the digits cannot hide a match.
        for (const QByteArray &shown : {QByteArray("CARDHOLDER"), frameHex("CARDHOLDER").toLatin1(), QByteArray("CARDHOLDER").toHex()})
            QVERIFY2(!log.toUpper().contains(shown.toUpper()), log.constData());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Must come before the tests run, because matchAnswer() depends on the profile and
    // answerMatching() returns to Service after each row.
    initProgram(Profile::Service);
    CodecTest test;
    // qExec() returns the number of failed tests, so the process exits with zero only if all of
    // them passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_codecs.moc"
