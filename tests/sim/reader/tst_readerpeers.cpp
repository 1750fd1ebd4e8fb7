// The peers behind the simulated reader that check cryptography: the network identity service's
// checks against requests the service itself builds, and the passport chip's seed from its zone.

#include "platform/appconfig.h"
#include "netidpeer.h"
#include "passportseed.h"

#include "service/features/netidentity.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray runOpenssl(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start("openssl", args);
    p.write(input);
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

QByteArray hex(const readersim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())).toHex();
}

} // namespace

class TestReaderPeers : public QObject {
    Q_OBJECT
private slots:
    void passportSeed()
    {
        // ICAO 9303-11's worked example: L898902C<, 690806, 940623.
        const std::string line = "L898902C<3UTO6908061F9406236ZE184226B<<<<<14";
        QCOMPARE(hex(readersim::passportSeedFromMrz(line)), QByteArray("239ab9cb282daf66231dc5a4df6bfbae"));
        QCOMPARE(hex(readersim::passportSeedFromMrz(std::string(44, '<') + line)), QByteArray("239ab9cb282daf66231dc5a4df6bfbae"));
        QVERIFY(readersim::passportSeedFromMrz("L898902C<3UTO").empty());
        const std::string zone = std::string(44, 'P') + line;
        readersim::Bytes dg1{0x61, 93, 0x5F, 0x1F, 88};
        dg1.insert(dg1.end(), zone.begin(), zone.end());
        QCOMPARE(readersim::mrzOfDg1(dg1), zone);
        dg1.resize(60);   // cut short
        QVERIFY(readersim::mrzOfDg1(dg1).empty());
    }

    void netIdChecks()
    {
        QTemporaryDir home;
        QVERIFY(QDir::setCurrent(home.path()));
        QDir().mkpath("etc");
        // The service's configuration, as its search would have found it.
        QCoreApplication::setApplicationName(QStringLiteral("cardhub"));
        setConfigDirForTests(home.filePath("etc"));
        const QByteArray pem = runOpenssl({"genrsa", "-traditional", "1024"});
        QVERIFY(pem.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QByteArray body64;
        for (const QByteArray &line : pem.split('\n'))
            if (!line.startsWith("-----"))
                body64 += line;
        {
            QSettings s("etc/cardhub.ini", QSettings::IniFormat);
            s.setValue("netid/aesKey", "000102030405060708090a0b0c0d0e0f");
            s.setValue("netid/signSecret", "secret-1");
            s.setValue("netid/privateKey", QString::fromLatin1(body64));
        }
        resetIdentityKeys();
        IdentityHead head;
        QByteArray body;
        QVERIFY(buildScanQrCodeRequest("CODE-9", "", kIdentityDeviceId, head, body));

        const std::string publicKey = runOpenssl({"rsa", "-pubout"}, pem).toStdString();
        const auto makePeer = [&publicKey] {
            auto p = std::make_unique<readersim::NetIdPeer>();
            p->aesKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
            p->signSecret = "secret-1";
            p->keyPem = publicKey;
            return p;
        };
        const auto peerPtr = makePeer();
        const readersim::NetIdPeer &peer = *peerPtr;
        const std::string ts = head.value("tm-smp").toStdString();
        const std::string sig = head.value("x-zelmo-sign").toStdString();
        std::string plain;
        QCOMPARE(QString::fromStdString(checkNetIdRequest(peer, ts, sig, body.toStdString(), &plain)), QString());
        QVERIFY(QByteArray::fromStdString(plain).contains("\"scanQrCode\": \"CODE-9\""));

        // Every part of the request counts.
        std::string tampered = body.toStdString();
        tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
        QVERIFY(!checkNetIdRequest(peer, ts, sig, tampered).empty());
        QVERIFY(!checkNetIdRequest(peer, "20000101000000", sig, body.toStdString()).empty());
        QVERIFY(!checkNetIdRequest(peer, ts, sig.substr(4), body.toStdString()).empty());
        QVERIFY(!checkNetIdRequest(peer, ts, sig, "not base64!").empty());
        auto other = makePeer();
        other->signSecret = "secret-2";
        QCOMPARE(QString::fromStdString(checkNetIdRequest(*other, ts, sig, body.toStdString())),
                 QStringLiteral("signature does not match"));
        other = makePeer();
        other->keyPem = runOpenssl({"rsa", "-pubout"}, runOpenssl({"genrsa", "-traditional", "1024"})).toStdString();
        QVERIFY(!checkNetIdRequest(*other, ts, sig, body.toStdString()).empty());
        other = makePeer();
        other->aesKey[0] ^= 1;
        QVERIFY(!checkNetIdRequest(*other, ts, sig, body.toStdString()).empty());
    }
};

QTEST_GUILESS_MAIN(TestReaderPeers)
#include "tst_readerpeers.moc"
