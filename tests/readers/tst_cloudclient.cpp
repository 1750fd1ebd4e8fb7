// The cloud decoding client and its link without a reader: the client driven directly with the
// service's messages and the reader's frames (what it writes to the reader and when it ends a
// read), the link against the fake cloud service (idle close, refused connections), and the
// masking of secrets in log lines.

#include "fakecloud.h"
#include "platform/decoderhook.h"
#include "platform/logsetup.h"
#include "platform/profile.h"
#include "readers/idcardsamdecoder.h"
#include "readers/samconnector.h"
#include "tests/support/threadspy.h"

#include <QJsonDocument>
#include <QMutex>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

QMutex g_logLock;
QStringList g_lines;

void collectLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_logLock);
    g_lines << message;
}

QStringList logLines()
{
    QMutexLocker lock(&g_logLock);
    return g_lines;
}

QByteArray frame(const QByteArray &data, bool module)
{
    QByteArray f = QByteArray::fromHex(module ? "aaaaaa9669" : "aaaaaa5aa5");
    f.append(char((data.size() + 1) >> 8));
    f.append(char((data.size() + 1) & 0xFF));
    f += data;
    quint8 x = 0;
    for (int i = 5; i < f.size(); ++i)
        x ^= quint8(f.at(i));
    f.append(char(x));
    return f;
}

QString qordep(const QByteArray &f)
{
    return QStringLiteral("{\"cmd\":\"SEND_MESSAGE\",\"msg\":{\"type\":\"QORDEP\",\"data\":\"%1\"}}")
        .arg(QString::fromLatin1(f.toBase64()));
}

// A client in a reader's place, with what it writes to the reader and its ends captured.
struct Client {
    QObject reader;
    IDCardSAMDecoder *decoder = new IDCardSAMDecoder(&reader);
    QList<QByteArray> written;
    QList<int> ends;

    explicit Client(const QString &version = QStringLiteral("ZV8003_V1_AABB"))
    {
        decoder->readerVersion = version;
        QObject::connect(decoder, &IDCardSAMDecoder::toWriteDevice, &reader,
                         [this](const QByteArray &b) { written << b; });
        QObject::connect(decoder, &IDCardSAMDecoder::readEnd, &reader, [this](int c) { ends << c; });
    }
    void text(const QString &msg)
    {
        QMetaObject::invokeMethod(decoder, "onSamTextMessage", Qt::DirectConnection, Q_ARG(QString, msg));
    }
    // The reader at `state` with the step counter at `step`.
    void at(ZVCardReader::ReaderState state, int step)
    {
        decoder->setReaderState(state);
        decoder->samCount = step;
        written.clear();
    }
};

} // namespace

class TestCloudClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initProgram(Profile::Service);
        qInstallMessageHandler(collectLog);
    }

    void init()
    {
        QMutexLocker lock(&g_logLock);
        g_lines.clear();
    }

    // The card answer goes to a ZV8003(G) reader in pieces of 64 bytes, in order, paced by the
    // client's timer; the read ends at once, and the pieces stop when the client goes.
    void chunkedWrites()
    {
        Client c(QStringLiteral("ZV8003(G)_V1"));
        c.decoder->cardWirteDelay = 1;
        c.at(ZVCardReader::ReadCard, 4);
        const QByteArray answer = frame(QByteArray("\x00\x00\x90", 3) + QByteArray(300, 'c'), true);
        c.text(qordep(answer));
        QCOMPARE(c.ends, QList<int>{144});
        QCOMPARE(c.decoder->cardData, QByteArray(300, 'c'));
        QTRY_COMPARE(c.written.size(), (answer.size() + 63) / 64);
        QCOMPARE(c.written.join(), answer);
        for (const QByteArray &piece : qAsConst(c.written))
            QVERIFY(piece.size() <= 64);

        auto gone = std::make_unique<Client>(QStringLiteral("ZV8003(G)_V1"));
        gone->decoder->cardWirteDelay = 100;
        gone->at(ZVCardReader::ReadCard, 4);
        int pieces = 0;
        connect(gone->decoder, &IDCardSAMDecoder::toWriteDevice, this, [&pieces] { ++pieces; });
        gone->text(qordep(answer));
        QCOMPARE(pieces, 1);
        gone.reset(); // the reader goes: no piece may follow
        QTest::qWait(400);
        QCOMPARE(pieces, 1);

        // Other readers get the success notice instead.
        Client other;
        other.at(ZVCardReader::ReadCard, 4);
        other.text(qordep(answer));
        QCOMPARE(other.written, QList<QByteArray>{QByteArray::fromHex("aaaaaa96690004091d9080")});
    }

    // Frames from the remote SAM for the reader: written only with 52 0A F0 in their data and
    // when they differ from the previous one; each written one advances the step.
    void framesForTheReader()
    {
        Client c;
        c.at(ZVCardReader::ReadCard, 4);
        const QByteArray key = frame(QByteArray::fromHex("00520af0ab"), false);
        c.text(qordep(frame(QByteArray::fromHex("0011223344"), false)));
        QCOMPARE(c.written.size(), 0);
        QCOMPARE(c.decoder->samCount.load(), 4);
        c.text(qordep(key));
        QCOMPARE(c.written, QList<QByteArray>{key});
        QCOMPARE(c.decoder->samCount.load(), 5);
        QCOMPARE(c.decoder->readerStateValue(), ZVCardReader::KeyReadStart);
        c.text(qordep(key));
        QCOMPARE(c.written.size(), 1);
        // Empty or undecodable data is logged and ignored.
        c.text(QStringLiteral("{\"cmd\":\"SEND_MESSAGE\",\"msg\":{\"type\":\"QORDEP\",\"data\":\"\"}}"));
        c.text(qordep("\x01\x02\x03"));
        QCOMPARE(c.written.size(), 1);
        QCOMPARE(c.ends, QList<int>{});
        // A new read forgets the last frame: the same frame is written again.
        c.decoder->readIDCard();
        c.at(ZVCardReader::ReadCard, 4);
        c.text(qordep(key));
        QCOMPARE(c.written, QList<QByteArray>{key});
    }

    // The preread phase ends at the first frame from step 32 on whose data begins with six zero
    // bytes, or at step 44; the step counter never passes 44, and the hook reads it.
    void prereadEnd_data()
    {
        QTest::addColumn<int>("zeroFrameAt");
        QTest::addColumn<int>("endStep");
        QTest::newRow("six zero bytes at step 32") << 32 << 32;
        QTest::newRow("six zero bytes before step 32 do not end it") << 20 << 44;
        QTest::newRow("no end marker: step 44") << -1 << 44;
    }

    void prereadEnd()
    {
        QFETCH(int, zeroFrameAt);
        QFETCH(int, endStep);
        Client c;
        c.at(ZVCardReader::PrereadStart, 7);
        QList<QString> sent;
        connect(c.decoder, &IDCardSAMDecoder::sendText, &c.reader, [&](const QString &t) { sent << t; });
        for (int step = 7; step <= 50; ++step) {
            const QByteArray data = step == zeroFrameAt ? QByteArray(8, '\0') : QByteArray(8, char(step));
            c.decoder->processLocalSamData(frame(data, false));
            if (c.decoder->readerStateValue() == ZVCardReader::PrereadEnd)
                break;
            QVERIFY(c.decoder->samCount <= 44);
        }
        QCOMPARE(c.decoder->readerStateValue(), ZVCardReader::PrereadEnd);
        QCOMPARE(c.decoder->samCount.load(), endStep);
        int step = -1;
        QVERIFY(currentDecoderStep(&step));
        QCOMPARE(step, endStep);
        // Steps 7 to 31 went out one PREREAD each; without fingerprints none from 32 on.
        QCOMPARE(sent.size(), 31 - 7 + 1);
    }

    void resultCodes_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("whenAbsent");
        QTest::addColumn<int>("code");
        QTest::newRow("number 0") << "{\"resultCode\":0}" << 0 << 0;
        QTest::newRow("text 0") << "{\"resultCode\":\"0\"}" << 0 << 0;
        QTest::newRow("number 33") << "{\"resultCode\":33}" << 0 << 33;
        QTest::newRow("256") << "{\"resultCode\":256}" << 0 << 255;
        QTest::newRow("300") << "{\"resultCode\":300}" << 0 << 255;
        QTest::newRow("negative") << "{\"resultCode\":-1}" << 0 << 255;
        QTest::newRow("fraction") << "{\"resultCode\":0.5}" << 0 << 255;
        QTest::newRow("absent") << "{}" << 0 << 0;
        QTest::newRow("absent where it must be there") << "{}" << 177 << 177;
        QTest::newRow("null") << "{\"resultCode\":null}" << 0 << 255;
        QTest::newRow("not a number") << "{\"resultCode\":\"busy\"}" << 0 << 255;
        QTest::newRow("boolean") << "{\"resultCode\":false}" << 0 << 255;
    }

    void resultCodes()
    {
        QFETCH(QString, json);
        QFETCH(int, whenAbsent);
        QFETCH(int, code);
        const QJsonObject message = QJsonDocument::fromJson(json.toUtf8()).object();
        QCOMPARE(cloudResultCode(message, QStringLiteral("resultCode"), whenAbsent), code);
        if (whenAbsent == 0)
            QCOMPARE(cloudResultCode(message, QStringLiteral("resultCode")), code);
    }

    void masking_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("secrets");
        QTest::newRow("login") << "{\"cmd\":\"SEND_LOGIN\",\"name\":\"u\",\"pwd\":\"p@ss\\\"w\"}" << QStringList{"p@ss"};
        QTest::newRow("envelope") << "{\"from\":\"sess-1\",\"msg\":{\"type\":\"X\"},\"to\":\"dev-2\"}"
                                  << QStringList{"sess-1", "dev-2"};
        QTest::newRow("tokens at any depth") << "{\"a\":{\"clientToken\":\"ct\",\"terminalToken\" : \"tt\"},\"sessionToken\":\"st\"}"
                                             << QStringList{"\"ct\"", "\"tt\"", "\"st\""};
        QTest::newRow("cut off inside the secret") << "{\"cmd\":\"SEND_LOGIN\",\"pwd\":\"half-secr" << QStringList{"half-secr"};
    }

    void masking()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, secrets);
        const QString masked = maskSecretsInText(text);
        for (const QString &s : secrets)
            QVERIFY2(!masked.contains(s), qPrintable(masked));
        QVERIFY(masked.contains(QStringLiteral("******")));
    }

    // The link: a text queued before an idle close of 0 ms still goes out, then the connection
    // closes normally; the password of a login is masked in the link's log, not on the wire.
    void idleClose()
    {
        cloudsim::FakeCloud cloud;
        QVERIFY(cloud.listen());
        QObject owner;
        SAMConnectorThread thread(&owner);
        ThreadSpy connected(thread.link(), &SAMConnector::connected);
        ThreadSpy disconnected(thread.link(), &SAMConnector::disconnected);
        QMetaObject::invokeMethod(thread.link(), "connectRemote", Qt::QueuedConnection, Q_ARG(QString, cloud.url()));
        QVERIFY(connected.wait(10000));
        const QString login = QStringLiteral("{\"cmd\":\"SEND_LOGIN\",\"pwd\":\"v3ry-secret\"}");
        QMetaObject::invokeMethod(thread.link(), "sendText", Qt::QueuedConnection, Q_ARG(QString, login));
        QMetaObject::invokeMethod(thread.link(), "startDisconnectTimer", Qt::QueuedConnection, Q_ARG(int, 0));
        QTRY_COMPARE(cloud.received(), QStringList{login});
        QTRY_COMPARE(cloud.openConnections(), 0);
        QCOMPARE(cloud.closeCode(), 1000);
        QTRY_COMPARE(disconnected.size(), 1);
        QVERIFY(!logLines().filter("RemoteSam::sendText").isEmpty());
        for (const QString &line : logLines())
            QVERIFY2(!line.contains("v3ry-secret"), qPrintable(line));
    }

    // A refused connection: one warning ending in "false" and no close attempt.
    void refused()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QObject owner;
        SAMConnectorThread thread(&owner);
        ThreadSpy connected(thread.link(), &SAMConnector::connected);
        QMetaObject::invokeMethod(thread.link(), "connectRemote", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        QTRY_COMPARE(logLines().filter(" QWebSocket::error ").size(), 1);
        QVERIFY(logLines().filter(" QWebSocket::error ").first().endsWith(QLatin1String("false")));
        QCOMPARE(connected.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCloudClient)
#include "tst_cloudclient.moc"
