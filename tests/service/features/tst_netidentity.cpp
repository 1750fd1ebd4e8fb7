#include "platform/appconfig.h"
#include "readersim.h"
#include "../../platform/bledevice/fakeblesocket.h"

#include "platform/zvbledevice.h"
#include "service/features/netidentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using readersim::Bytes;
using readersim::ReaderSimulator;

namespace {

QByteArray runOpenssl(const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray("openssl failed: ") + p.readAllStandardError();
    return p.readAllStandardOutput();
}

// The network identity service as the reader forwards to it: it collects the head and the chunks
// and, after the last chunk, pushes its scripted answer. Its answers are pushed rather than
// emitted, so that they keep their order with the later pushes of the same request.
struct Peer {
    ReaderSimulator sim;
    QPointer<ZVBleDevice> device = new ZVBleDevice(QStringLiteral("00:11:22:33:44:66"));
    QByteArray head;
    QList<QByteArray> chunks;
    QByteArray answer;           // pushed as 09 T 90 <answer>
    bool refuseHead = false;
    bool refuseChunks = false;
    QByteArray cardData;         // pushed as 09 3F 90 <data> after 09 3C 02
    bool refuseCard = false;
    // How long after the acceptance before them the answer and the card data are pushed; with
    // 0 they come in the same read as that acceptance.
    std::chrono::milliseconds pushGap{20};
    QPointer<FakeBleSocket> socket;

    Peer()
    {
        sim.setHandler([this](ReaderSimulator &s, const readersim::Request &r) {
            if (r.kind != readersim::Request::Kind::SamModule || r.frame.size() < 10)
                return false;
            const QByteArray data(reinterpret_cast<const char *>(r.frame.data()) + 7, int(r.frame.size()) - 8);
            const quint8 type = quint8(data[1]);
            if (r.command == 0x093C) {
                s.pushFrame(refuseCard ? Bytes{0x09, 0x3C, 0x6F} : Bytes{0x09, 0x3C, 0x90});
                if (!refuseCard && !cardData.isNull()) {
                    Bytes push{0x09, 0x3F, 0x90};
                    push.insert(push.end(), cardData.begin(), cardData.end());
                    s.pushFrame(push, 1, pushGap);
                }
                return true;
            }
            if (r.command == 0x0940) {
                head = data.mid(2);
                s.emitFrame(refuseHead ? Bytes{0x09, 0x40, 0x6F} : Bytes{0x09, 0x40, 0x90});
                return true;
            }
            if (r.command == 0x093D || r.command == 0x0941) {
                chunks.append(data);
                s.pushFrame(Bytes{0x09, type, quint8(refuseChunks ? 0x6F : 0x90)});
                if (quint8(data[2]) == quint8(data[3]) && (!refuseChunks || chunks.size() % 3 == 0)) {
                    Bytes push{0x09, type, 0x90};
                    push.insert(push.end(), answer.begin(), answer.end());
                    s.pushFrame(push, 1, pushGap);
                }
                return true;
            }
            return false;
        });
        device->setSocketFactory([this] { return socket = new FakeBleSocket(&sim, FakeBleSocket::Connect::Normal); });
        device->openDevice();
    }
    ~Peer()
    {
        delete device.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QByteArray body() const
    {
        QByteArray b;
        for (const QByteArray &c : chunks)
            b += c.mid(4);
        return b;
    }
};

QJsonObject parse(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

const QByteArray kAesHex = "000102030405060708090a0b0c0d0e0f";
const QByteArray kSecret = "0123456789abcdef";

} // namespace

class TestNetIdentity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        registerPlatformMetaTypes();
        QVERIFY(home.isValid());
        QVERIFY(QDir::setCurrent(home.path()));
        QDir().mkpath(QStringLiteral("etc"));
        // The service's configuration, as its search would have found it.
        QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
        setConfigDirForTests(home.filePath("etc"));
        pem = runOpenssl({"genrsa", "-traditional", "1024"});
        QVERIFY2(pem.startsWith("-----BEGIN RSA PRIVATE KEY-----"), pem.constData());
        QFile f(QStringLiteral("key.pem"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pem);
        f.close();
        writeKeys(kAesHex, kSecret, pemBody());
    }
    void init() { resetIdentityKeys(); }

    void aesKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("keyHex");
        QTest::addColumn<QString>("cipher");
        QTest::newRow("AES-128") << kAesHex << "aes-128-ecb";
        QTest::newRow("AES-192") << QByteArray("000102030405060708090a0b0c0d0e0f1011121314151617") << "aes-192-ecb";
        QTest::newRow("AES-256") << QByteArray(kAesHex + kAesHex) << "aes-256-ecb";
    }
    void aesKnownAnswers()
    {
        QFETCH(QByteArray, keyHex);
        QFETCH(QString, cipher);
        for (const QByteArray &plain : {QByteArray(), QByteArray("{\n    \"a\": 1\n}\n"), QByteArray(32, 'x')}) {
            QByteArray out;
            QVERIFY(aesEcbCrypt(plain, out, QByteArray::fromHex(keyHex), true));
            QCOMPARE(out, runOpenssl({"enc", "-" + cipher, "-K", QString::fromLatin1(keyHex), "-nosalt"}, plain));
            QByteArray back;
            QVERIFY(aesEcbCrypt(out, back, QByteArray::fromHex(keyHex), false));
            QCOMPARE(back, plain);
        }
        QByteArray out;
        QVERIFY(!aesEcbCrypt("data", out, QByteArray(15, 'k'), true));
        QVERIFY(!aesEcbCrypt(QByteArray(17, 'c'), out, QByteArray::fromHex(keyHex), false));   // not whole blocks
    }

    void rsaKnownAnswers()
    {
        const QByteArray digest = QCryptographicHash::hash("body", QCryptographicHash::Md5).toHex();
        const QString signature = rsaPrivateSign(digest, pem);
        QCOMPARE(signature.size(), 172);
        QCOMPARE(QByteArray::fromBase64(signature.toLatin1()), runOpenssl({"pkeyutl", "-sign", "-inkey", "key.pem"}, digest));
        // Longer data goes in blocks of k - 11 bytes, each signed on its own.
        const QByteArray longer(200, 'd');
        const QByteArray two = QByteArray::fromBase64(rsaPrivateSign(longer, pem).toLatin1());
        QCOMPARE(two, runOpenssl({"rsautl", "-sign", "-inkey", "key.pem"}, longer.left(117))
                          + runOpenssl({"rsautl", "-sign", "-inkey", "key.pem"}, longer.mid(117)));
        QVERIFY(rsaPrivateSign(digest, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n").isEmpty());
    }

    void requestIsEncryptedAndSigned()
    {
        IdentityHead head;
        QByteArray body;
        QVERIFY(buildScanQrCodeRequest("CODE-1", "", kIdentityDeviceId, head, body));
        QByteArray plain;
        QVERIFY(aesEcbCrypt(QByteArray::fromBase64(body), plain, QByteArray::fromHex(kAesHex), false));
        QCOMPARE(plain, QByteArray("{\n    \"authMode\": \"V053\",\n    \"deviceId\": \"IY25836\",\n"
                                   "    \"eicSourceEnum\": \"digital-identity\",\n    \"photoData\": null,\n"
                                   "    \"scanQrCode\": \"CODE-1\",\n    \"usageScenario\": \"访客验证\"\n}\n"));
        const QString ts = head.value("tm-smp");
        QCOMPARE(ts.size(), 14);
        const QByteArray digest = QCryptographicHash::hash(body + kSecret + ts.toLatin1(), QCryptographicHash::Md5).toHex();
        QCOMPARE(QByteArray::fromBase64(head.value("x-zelmo-sign").toLatin1()),
                 runOpenssl({"pkeyutl", "-sign", "-inkey", "key.pem"}, digest));
    }

    void badKeysFailBeforeSending_data()
    {
        QTest::addColumn<QByteArray>("aes");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<bool>("goodKey");
        QTest::addColumn<QString>("named");
        QTest::newRow("no AES key") << QByteArray() << kSecret << true << "netid/aesKey";
        QTest::newRow("AES key of 15 bytes") << QByteArray(30, 'a') << kSecret << true << "netid/aesKey";
        QTest::newRow("AES key not hexadecimal") << QByteArray(32, 'z') << kSecret << true << "netid/aesKey";
        QTest::newRow("no secret") << kAesHex << QByteArray() << true << "netid/signSecret";
        QTest::newRow("bad private key") << kAesHex << kSecret << false << "netid/privateKey";
    }
    void badKeysFailBeforeSending()
    {
        QFETCH(QByteArray, aes);
        QFETCH(QByteArray, secret);
        QFETCH(bool, goodKey);
        QFETCH(QString, named);
        writeKeys(aes, secret, goodKey ? pemBody() : QByteArray("AAAAB3NzaC1yc2E"));
        QVERIFY(loadIdentityKeys().error.startsWith(named));
        Peer peer;
        const QJsonObject reply = parse(scanCodeCommand(peer.device, QJsonObject{{"cmd", "VerifySIMID"}}, "code", "pic"));
        QCOMPARE(reply.value("errorMsg").toString(), QStringLiteral("失败"));
        QCOMPARE(reply.value("statuCode").toInt(), -3);
        QCOMPARE(reply.value("cmd").toString(), QStringLiteral("VerifySIMID"));
        QVERIFY(peer.head.isNull());
        writeKeys(kAesHex, kSecret, pemBody());
    }

    void chunking_data()
    {
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<int>("chunks");
        QTest::newRow("1024 bytes") << 1024 << 1;
        QTest::newRow("2049 bytes") << 2049 << 3;
        QTest::newRow("255 chunks") << 255 * 1024 << 255;
        QTest::newRow("256 chunks refused") << 255 * 1024 + 1 << 0;
    }
    void chunking()
    {
        QFETCH(int, bodySize);
        QFETCH(int, chunks);
        Peer peer;
        peer.answer = "{\"msgCd\":\"X00000\",\"pId\":\"p\"}";
        QByteArray body(bodySize, '\0');
        for (int i = 0; i < bodySize; ++i)
            body[i] = char('A' + i % 26);
        const IdentityHead head{{"tm-smp", "20260101120000"}, {"x-zelmo-sign", "SIG"}};
        const QJsonObject reply = parse(relayIdentityRequest(peer.device, 0x3D, QJsonObject{{"cmd", "VerifySIMID"}}, head, body));
        QCOMPARE(peer.chunks.size(), chunks);
        if (chunks == 0) {
            QVERIFY(peer.head.isNull());
            QCOMPARE(reply.value("statuCode").toInt(), -3);
            return;
        }
        QCOMPARE(peer.head, QByteArray("20260101120000SIG"));
        for (int i = 0; i < chunks; ++i) {
            QCOMPARE(quint8(peer.chunks[i][2]), quint8(chunks));
            QCOMPARE(quint8(peer.chunks[i][3]), quint8(i + 1));
        }
        QCOMPARE(peer.body(), body);
        QCOMPARE(reply.value("statuCode").toInt(), 0);
        QCOMPARE(reply.value("pId").toString(), QStringLiteral("p"));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<int>("status");
        QTest::newRow("plain success") << QByteArray("{\"msgCd\":\"AB00000\",\"storeData\":{\"k\":1},\"pId\":\"7\"}") << false << 0;
        QTest::newRow("encrypted success") << QByteArray("{\"msgCd\":\"00000\",\"pId\":\"7\",\"appendField\":[1]}") << true << 0;
        QTest::newRow("refused by the service") << QByteArray("{\"msgCd\":\"000001\",\"pId\":\"7\"}") << false << -3;
        QTest::newRow("not JSON") << QByteArray("\x01\x02garbage") << false << -3;
        QTest::newRow("undecryptable") << QByteArray("bm90IGJsb2Nrcw==") << false << -3;
    }
    void answers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, encrypt);
        QFETCH(int, status);
        Peer peer;
        if (encrypt) {
            QByteArray enc;
            QVERIFY(aesEcbCrypt(answer, enc, QByteArray::fromHex(kAesHex), true));
            peer.answer = enc.toBase64();
        } else {
            peer.answer = answer;
        }
        const QJsonObject reply = parse(scanCodeCommand(peer.device, QJsonObject{{"cmd", "VerifySIMID"}}, "code", "pic"));
        QCOMPARE(reply.value("statuCode").toInt(), status);
        QCOMPARE(reply.value("errorMsg").toString(), status == 0 ? QStringLiteral("成功") : QStringLiteral("失败"));
        const QJsonObject service = QJsonDocument::fromJson(answer).object();
        for (const char *key : {"storeData", "pId", "appendField"})
            QCOMPARE(reply.contains(key), status == 0 && service.contains(key));
    }

    void headOrChunksRefused()
    {
        Peer refusedHead;
        refusedHead.refuseHead = true;
        QCOMPARE(parse(scanCodeCommand(refusedHead.device, {}, "c", "p")).value("statuCode").toInt(), -3);
        QVERIFY(refusedHead.chunks.isEmpty());
        // A chunk refused three times does not stop the request: the service judges the body.
        Peer refusedChunks;
        refusedChunks.refuseChunks = true;
        refusedChunks.answer = "{\"msgCd\":\"00000\"}";
        QCOMPARE(parse(scanCodeCommand(refusedChunks.device, {}, "c", "p")).value("statuCode").toInt(), 0);
        QCOMPARE(refusedChunks.chunks.size(), 3);
    }

    void pushedRightBehindTheAcceptance_data()
    {
        QTest::addColumn<bool>("card");
        QTest::addColumn<bool>("refuseChunks");
        QTest::addColumn<int>("gapMs");
        QTest::newRow("answer 20 ms later") << false << false << 20;
        QTest::newRow("answer in the same read") << false << false << 0;
        QTest::newRow("answer in the same read as the third refusal") << false << true << 0;
        QTest::newRow("card data in the same read") << true << false << 0;
    }
    void pushedRightBehindTheAcceptance()
    {
        // The reader does not wait for the service to be listening: what it pushes at once must
        // not be lost between the exchange and the wait that follows it.
        QFETCH(bool, card);
        QFETCH(bool, refuseChunks);
        QFETCH(int, gapMs);
        Peer peer;
        peer.refuseChunks = refuseChunks;
        peer.pushGap = std::chrono::milliseconds(gapMs);
        peer.cardData = "0123456789IDENTITY";
        peer.answer = "{\"msgCd\":\"00000\",\"pId\":\"9\"}";
        const QJsonObject reply = parse(card ? verifyNetIdCard(peer.device, {}, "pic") : scanCodeCommand(peer.device, {}, "c", "p"));
        QCOMPARE(reply.value("statuCode").toInt(), 0);
        QCOMPARE(reply.value("pId").toString(), QStringLiteral("9"));
    }

    void cardWaitEndsWithTheDevice_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("connection lost") << false;
        QTest::newRow("device deleted") << true;
    }
    void cardWaitEndsWithTheDevice()
    {
        // No card comes; the reader goes away, or its device is deleted, instead. The wait for
        // the card (a minute) ends with it.
        QFETCH(bool, deleted);
        Peer peer;
        QObject context;
        // Once the device has the read's acceptance.
        QObject::connect(peer.device.data(), &ZVBleDevice::recvEnd, &context, [&peer, deleted] {
            if (deleted)
                delete peer.device.data();
            else
                peer.socket->dropConnection();
        }, Qt::QueuedConnection);
        QElapsedTimer took;
        took.start();
        const QJsonObject reply = parse(verifyNetIdCard(peer.device, {}, "pic"));
        QCOMPARE(reply.value("errorMsg").toString(), QStringLiteral("返回网证系信息失败"));
        QVERIFY2(took.elapsed() < 30000, QByteArray::number(took.elapsed()).constData());
        QCOMPARE(peer.device.isNull(), deleted);
    }

    void identityCard_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QByteArray>("card");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::newRow("read refused") << true << QByteArray() << "读证失败" << -1;
        QTest::newRow("data under 10 bytes") << false << QByteArray("123456789") << "返回网证系信息失败" << -1;
        QTest::newRow("card read") << false << QByteArray("0123456789IDENTITY") << "成功" << 0;
    }
    void identityCard()
    {
        QFETCH(bool, refuse);
        QFETCH(QByteArray, card);
        QFETCH(QString, message);
        QFETCH(int, status);
        Peer peer;
        peer.refuseCard = refuse;
        peer.cardData = card;
        peer.answer = "{\"msgCd\":\"00000\"}";
        const QJsonObject reply = parse(verifyNetIdCard(peer.device, QJsonObject{{"cmd", "verifyNetIdCard"}}, "pic"));
        QCOMPARE(reply.value("errorMsg").toString(), message);
        QCOMPARE(reply.value("statuCode").toInt(), status);
        if (status == 0) {
            QByteArray plain;
            QVERIFY(aesEcbCrypt(QByteArray::fromBase64(peer.body()), plain, QByteArray::fromHex(kAesHex), false));
            const QJsonObject sent = QJsonDocument::fromJson(plain).object();
            QCOMPARE(sent.value("authMode").toString(), QStringLiteral("nx05"));
            QCOMPARE(sent.value("seid").toString(), QString::fromLatin1(QByteArray("0123456789").toHex()));
            QCOMPARE(sent.value("secretCtidInfo").toString(), QString::fromLatin1(QByteArray("IDENTITY").toHex()));
            QCOMPARE(sent.value("mobileNo").toString(), QString());
            QVERIFY(sent.value("mobileNo").isString());
            QCOMPARE(quint8(peer.chunks.first()[1]), quint8(0x41));
        }
    }

private:
    QByteArray pemBody() const
    {
        QByteArray body;
        for (const QByteArray &line : pem.split('\n'))
            if (!line.startsWith("-----"))
                body += line;
        return body;
    }
    void writeKeys(const QByteArray &aes, const QByteArray &secret, const QByteArray &key)
    {
        QSettings s(QStringLiteral("etc/cardhub.ini"), QSettings::IniFormat);
        s.setValue("netid/aesKey", QString::fromLatin1(aes));
        s.setValue("netid/signSecret", QString::fromLatin1(secret));
        s.setValue("netid/privateKey", QString::fromLatin1(key));
        s.sync();
        resetIdentityKeys();
    }

    QTemporaryDir home;
    QByteArray pem;
};

QTEST_GUILESS_MAIN(TestNetIdentity)
#include "tst_netidentity.moc"
