// fake-cloud: the fake cloud decoding service on 127.0.0.1, for running cardhub or idstation
// against it by hand.
//
//   fake-cloud --card DIR [--port N] [--cert FILE --key FILE] [--cache-port N]
//              [--cached PHYID] [--relay full|short|result] [--lend] [--script FILE]
//
// --lend makes it a management server between cardhub terminals lending SAMs and cloud clients
// (the card is then only the scripted borrower's). --script runs a line script (fakecloud.h)
// and ends with its result: 0 when every line passed, 1 otherwise.
// With --cert and --key it speaks wss (and the cache https); the client must trust the
// certificate. --cached answers the card cache for that physical card id (the simulated
// reader's is 0102030405060708) with the card of --card as the cache keeps it: its fields as
// texts and its portrait as a JPEG in Base64, which is what cardhub and idstation read from a
// cache hit.

#include "fakecloud.h"

#include "carddata/cardcodes.h"
#include "carddata/idcardinfo.h"
#include "photodec/wlt.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTextCodec>

#include <cstdio>

namespace {

QByteArray readCardFile(const QString &dir, const char *name)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.read(4096) : QByteArray();
}

// The portrait of a photo record as a JPEG in Base64; empty when the record does not decode.
QString portraitBase64(const QByteArray &record)
{
    if (record.size() != wlt::kRecordSize)
        return QString();
    QByteArray pixels(wlt::kOutputSize, '\0');
    if (unpack(record.constData(), pixels.data(), wlt::kFlagNoFile) != wlt::kResultOk)
        return QString();
    // The decoder's first line is the portrait's bottom line.
    const QImage image = QImage(reinterpret_cast<const uchar *>(pixels.constData()), wlt::kImageWidth,
                                wlt::kImageHeight, wlt::kOutputRowSize, QImage::Format_RGB888)
                             .mirrored();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return QString::fromLatin1(jpeg.toBase64());
}

// The card of DIR as the cloud card cache answers it: the members that the readers take from a
// cached card, each a text.
QJsonObject cachedCard(const QString &dir)
{
    IDCardInfo card;
    card.parseTextInfo(readCardFile(dir, "text.bin").toStdString());
    QTextCodec *codec = cardTextCodec();
    const auto text = [codec](const std::string &s) { return codec->toUnicode(s.data(), int(s.size())).trimmed(); };
    const QString nationName = text(card.getNationName());
    return QJsonObject{
        {QStringLiteral("cardType"), text(card.getCardType())},
        {QStringLiteral("name"), text(card.getName())},
        {QStringLiteral("englishName"), text(card.getEnglishName())},
        {QStringLiteral("sex"), text(card.getSex())},
        {QStringLiteral("sexCode"), text(card.getSexCode())},
        {QStringLiteral("nation"), nationName.isEmpty() ? text(card.getNation()) : nationName},
        {QStringLiteral("nationCode"), text(card.getNation())},
        {QStringLiteral("birthday"), text(card.getBirthday())},
        {QStringLiteral("address"), text(card.getAddress())},
        {QStringLiteral("cardNum"), text(card.getCardNum())},
        {QStringLiteral("authority"), text(card.getAuthority())},
        {QStringLiteral("effectDate"), text(card.getEffectDate())},
        {QStringLiteral("expireDate"), text(card.getExpireDate())},
        {QStringLiteral("imageBase64"), portraitBase64(readCardFile(dir, "photo.bin"))},
    };
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A fake cloud decoding service on 127.0.0.1."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("card"), QStringLiteral("Folder with text.bin and photo.bin."), QStringLiteral("dir")},
        {QStringLiteral("port"), QStringLiteral("WebSocket port (default: a free one)."), QStringLiteral("n"), QStringLiteral("0")},
        {QStringLiteral("cert"), QStringLiteral("Server certificate (PEM) for wss."), QStringLiteral("file")},
        {QStringLiteral("key"), QStringLiteral("Server key (PEM) for wss."), QStringLiteral("file")},
        {QStringLiteral("cache-port"), QStringLiteral("Card cache port (6888 for ws, 7443 for wss)."), QStringLiteral("n")},
        {QStringLiteral("cached"), QStringLiteral("A physical card id the cache knows."), QStringLiteral("id")},
        {QStringLiteral("relay"), QStringLiteral("full, short or result."), QStringLiteral("kind"), QStringLiteral("full")},
        {QStringLiteral("card-delay"), QStringLiteral("Milliseconds before the card answer."), QStringLiteral("ms"), QStringLiteral("0")},
        {QStringLiteral("lend"), QStringLiteral("Route between SAM-lending terminals and cloud clients.")},
        {QStringLiteral("script"), QStringLiteral("A line script to run."), QStringLiteral("file")},
    });
    parser.process(app);

    cloudsim::FakeCloud cloud;
    if (!parser.value(QStringLiteral("card")).isEmpty() && !cloud.loadCard(parser.value(QStringLiteral("card")))) {
        fprintf(stderr, "cannot load the card from %s\n", qPrintable(parser.value(QStringLiteral("card"))));
        return 1;
    }
    cloud.setCardDelay(qBound(0, parser.value(QStringLiteral("card-delay")).toInt(), 60000));
    const QString relay = parser.value(QStringLiteral("relay"));
    cloud.setRelay(relay == QLatin1String("short")    ? cloudsim::Relay::Short
                   : relay == QLatin1String("result") ? cloudsim::Relay::ReadResult
                                                      : cloudsim::Relay::Full);
    const QString cert = parser.value(QStringLiteral("cert"));
    const QString keyFile = parser.value(QStringLiteral("key"));
    bool ok = false;
    if (!cert.isEmpty()) {
        QFile k(keyFile);
        if (!k.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "cannot read the key %s\n", qPrintable(keyFile));
            return 1;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromPath(cert));
        tls.setPrivateKey(QSslKey(&k, QSsl::Rsa));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone); // the clients bring no certificate
        ok = cloud.listen(quint16(parser.value(QStringLiteral("port")).toUInt()), &tls);
    } else {
        ok = cloud.listen(quint16(parser.value(QStringLiteral("port")).toUInt()));
    }
    if (!ok) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    if (parser.isSet(QStringLiteral("cache-port"))) {
        if (!cloud.listenCache(quint16(parser.value(QStringLiteral("cache-port")).toUInt()), keyFile, cert)) {
            fprintf(stderr, "cannot listen for the card cache\n");
            return 1;
        }
        if (parser.isSet(QStringLiteral("cached"))) {
            if (parser.value(QStringLiteral("card")).isEmpty()) {
                fprintf(stderr, "--cached needs the card (--card DIR)\n");
                return 1;
            }
            cloud.addCachedCard(parser.value(QStringLiteral("cached")), cachedCard(parser.value(QStringLiteral("card"))));
        }
    }
    cloud.setLending(parser.isSet(QStringLiteral("lend")));
    printf("fake cloud on %s\n", qPrintable(cloud.url()));
    fflush(stdout);
    if (parser.isSet(QStringLiteral("script"))) {
        QFile script(parser.value(QStringLiteral("script")));
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text)) {
            fprintf(stderr, "cannot read the script %s\n", qPrintable(script.fileName()));
            return 1;
        }
        QObject::connect(&cloud, &cloudsim::FakeCloud::scriptLine, [](const QString &line, bool ok) {
            printf("%s %s\n", ok ? "ok  " : "FAIL", qPrintable(line));
            fflush(stdout);
        });
        QObject::connect(&cloud, &cloudsim::FakeCloud::scriptFinished, &app,
                         [&app](bool ok) { app.exit(ok ? 0 : 1); });
        cloud.runScript(QString::fromUtf8(script.readAll()).split(QLatin1Char('\n')));
    }
    return app.exec();
}
