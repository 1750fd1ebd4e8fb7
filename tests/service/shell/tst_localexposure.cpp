// Who reaches cardhub with the configuration it ships: the program runs under with-reader with a
// card, in a network namespace of the test's own that has a second address (10.200.0.1) on its
// loopback device; every port of the local API answers on 127.0.0.1 and refuses on the other
// address. Nothing leaves the machine: the namespace has no other device.

#include "httptestsupport.h"
#include "cardhubprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

#include <sched.h>
#include <string.h>

namespace {

const QHostAddress kOtherAddress(QStringLiteral("10.200.0.1"));
constexpr quint16 kHttpPort = 8989;
const QList<quint16> kWebSocketPorts{35561, 34256, 34257, 32561};

// Why no private network namespace could be made; empty once the process is in one. Runs before
// any thread starts, so that every thread and child of the test lives in it.
QString enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("no private network namespace (unshare: %1)").arg(QString::fromLocal8Bit(strerror(errno)));
    return QString();
}

// Brings the namespace's loopback device up with the second address; why it failed, or empty.
QString addOtherAddress()
{
    for (const QStringList &args : {QStringList{"link", "set", "lo", "up"},
                                    QStringList{"addr", "add", kOtherAddress.toString() + "/32", "dev", "lo"}}) {
        QProcess ip;
        ip.start(QStringLiteral("ip"), args);
        if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
            return QStringLiteral("ip %1 failed: %2 %3")
                .arg(args.join(' '), ip.errorString(), QString::fromLocal8Bit(ip.readAllStandardError()));
    }
    return QString();
}

QString g_namespaceError;

struct Listening {
    QHostAddress address;
    quint16 port = 0;
};

// The listening TCP sockets of this network namespace, as ss -ltn lists them.
QList<Listening> listeningSockets()
{
    QList<Listening> out;
    for (const char *table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // the heading
        while (!f.atEnd()) {
            const QList<QByteArray> fields = f.readLine().simplified().split(' ');
            if (fields.size() < 4 || fields.at(3) != "0A") // 0A: LISTEN
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            const QByteArray hex = QByteArray::fromHex(local.value(0));
            Listening l;
            l.port = quint16(local.value(1).toUInt(nullptr, 16));
            if (hex.size() == 4) {
                // The kernel prints the address as one number in host order (little-endian here).
                l.address = QHostAddress(quint32(quint8(hex[3])) << 24 | quint32(quint8(hex[2])) << 16
                                         | quint32(quint8(hex[1])) << 8 | quint32(quint8(hex[0])));
            } else if (hex.size() == 16) {
                Q_IPV6ADDR a;
                for (int word = 0; word < 4; ++word) {
                    for (int b = 0; b < 4; ++b)
                        a[word * 4 + b] = quint8(hex[word * 4 + 3 - b]);
                }
                l.address = QHostAddress(a);
            }
            out << l;
        }
    }
    return out;
}

// How a connection attempt ended: true when it connected; `refused` when the address actively
// refused it (nothing listens there).
bool tryConnect(const QHostAddress &address, quint16 port, bool *refused)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    const bool connected = socket.waitForConnected(10000);
    *refused = !connected && socket.error() == QAbstractSocket::ConnectionRefusedError;
    return connected;
}

} // namespace

using cardhubprocess::recordCard;

class TestLocalExposure : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void listensOnLoopbackOnly();
    void cardPathsAnswerOnLoopback_data();
    void cardPathsAnswerOnLoopback();
    void readerWebSocketAnswersOnLoopback();
    void otherAddressIsRefused_data();
    void otherAddressIsRefused();

private:
    QString log() const;

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_readerzbPort = 0;
};

void TestLocalExposure::initTestCase()
{
    if (!g_namespaceError.isEmpty())
        QSKIP(qPrintable(g_namespaceError + "; these checks need root for a network namespace of their own"));
    const QString addressError = addOtherAddress();
    if (!addressError.isEmpty())
        QSKIP(qPrintable("no second address in the private network namespace: " + addressError));
    // The second address is reachable at all: what refuses below is the service's binding.
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        bool refused = false;
        QVERIFY(tryConnect(kOtherAddress, probe.serverPort(), &refused));
    }
    QVERIFY(m_dir.isValid());
    QDir().mkpath(m_dir.filePath("etc"));
    QVERIFY(cardhubprocess::copyProgram(m_dir.filePath("cardhub")));
    QVERIFY(QFile::copy(QStringLiteral(WLT_LIBRARY), m_dir.filePath("libwlt.so")));
    QVERIFY(QFile::copy(QStringLiteral(SHIPPED_CONFIG), m_dir.filePath("etc/cardhub.ini")));

    m_process.reset(new QProcess);
    QProcessEnvironment env = cardhubprocess::setUpProcess(*m_process, m_dir.path());
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(WITH_READER), {"--card", SAMPLE_CARDS "/resident", "--version", "ZV8006 V1.0",
                                                   "--", m_dir.filePath("cardhub"), "-e"});
    QVERIFY(m_process->waitForStarted(30000));
    QVERIFY2(QTest::qWaitFor(
                 [] {
                     httptest::Client client;
                     httptest::Reply reply;
                     return client.connectTo(kHttpPort)
                            && httptest::request(client, "GET /getReaderInfo HTTP/1.1\r\nHost: x\r\n\r\n", reply)
                            && reply.statusLine == "HTTP/1.1 200 getReaderInfo success";
                 },
                 60000),
             qPrintable(log().right(2000)));
    // Every port of the service is open by now: the listeners come last at start.
    QVERIFY(QTest::qWaitFor([] { return listeningSockets().size() >= 6; }, 20000));
    for (const Listening &l : listeningSockets()) {
        if (l.port != kHttpPort && !kWebSocketPorts.contains(l.port))
            m_readerzbPort = l.port;
    }
    QVERIFY2(m_readerzbPort != 0, "the readerzb listener is not open");
}

void TestLocalExposure::cleanupTestCase()
{
    if (m_process)
        cardhubprocess::stop(*m_process);
}

QString TestLocalExposure::log() const
{
    QFile f(m_dir.filePath("log/cardhub.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestLocalExposure::listensOnLoopbackOnly()
{
    // The namespace holds no other program: what listens here is cardhub.
    QSet<quint16> ports;
    for (const Listening &l : listeningSockets()) {
        QVERIFY2(l.address == QHostAddress::LocalHost,
                 qPrintable(QStringLiteral("port %1 listens on %2").arg(l.port).arg(l.address.toString())));
        ports << l.port;
    }
    QSet<quint16> expected{kHttpPort, m_readerzbPort};
    for (quint16 p : kWebSocketPorts)
        expected << p;
    QCOMPARE(ports, expected);
}

void TestLocalExposure::cardPathsAnswerOnLoopback_data()
{
    QTest::addColumn<bool>("readerzb");
    QTest::newRow("reader 8989") << false;
    QTest::newRow("readerzb") << true;
}

void TestLocalExposure::cardPathsAnswerOnLoopback()
{
    QFETCH(bool, readerzb);
    httptest::Client client;
    QVERIFY(client.connectTo(readerzb ? m_readerzbPort : kHttpPort));
    httptest::Reply reply;
    QVERIFY(httptest::request(client, "GET /readCard HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply, 60000));
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 readIDCard success"));
    QCOMPARE(recordCard(reply.body)["name"].toString(), QStringLiteral("张小明"));
}

void TestLocalExposure::readerWebSocketAnswersOnLoopback()
{
    QWebSocket ws;
    QStringList messages;
    connect(&ws, &QWebSocket::textMessageReceived, [&messages](const QString &m) { messages << m; });
    ws.open(QUrl("ws://127.0.0.1:35561"));
    QVERIFY(QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 20000));
    ws.sendTextMessage(R"({"cmd":"read_card_info"})");
    QVERIFY(QTest::qWaitFor([&] { return !messages.isEmpty(); }, 60000));
    QCOMPARE(recordCard(messages.first().toUtf8())["name"].toString(), QStringLiteral("张小明"));
}

void TestLocalExposure::otherAddressIsRefused_data()
{
    QTest::addColumn<int>("port"); // 0: the readerzb listener's
    QTest::newRow("http reader") << int(kHttpPort);
    QTest::newRow("http readerzb") << 0;
    QTest::newRow("ws reader") << 35561;
    QTest::newRow("ws camera") << 34256;
    QTest::newRow("ws frame push") << 34257;
    QTest::newRow("ws signature") << 32561;
}

void TestLocalExposure::otherAddressIsRefused()
{
    QFETCH(int, port);
    const quint16 target = port ? quint16(port) : m_readerzbPort;
    bool refused = false;
    QVERIFY(tryConnect(QHostAddress::LocalHost, target, &refused));
    QVERIFY2(!tryConnect(kOtherAddress, target, &refused), "the service answers on another address");
    QVERIFY(refused);
}

int main(int argc, char **argv)
{
    g_namespaceError = enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestLocalExposure test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localexposure.moc"
