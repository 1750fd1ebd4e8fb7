/*
 * Posts a body to a URL and blocks until the reply ends, falls silent for too long or grows too
 * large; it also derives the cloud's HTTP address from its configured WebSocket address. The wait
 * runs a local event loop, so other events of the calling thread are still handled meanwhile.
 * Failures yield an empty array, which a caller cannot tell from an empty 200 reply. The cloud
 * address is read from the configuration file on each call.
 */
#include "platform/httpdownload.h"

#include "platform/appconfig.h"
#include "platform/logsetup.h"

#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>

const char *const kDefaultCmsUrl = "wss://cloud.quildo.invalid/socket";

namespace {

QString threadText()
{
    return QString::number(quintptr(QThread::currentThreadId()));
}

} // namespace

QByteArray downloadFileFromURL(const QString &url, const QByteArray &body, int timeoutSec)
{
    if (timeoutSec <= 0)
        timeoutSec = kDefaultDownloadTimeoutSec;
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    if (url.startsWith(QLatin1String("https://"))) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // A server whose certificate does not verify makes the request fail, which ends in an
        // empty result.
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::SecureProtocols);
        request.setSslConfiguration(tls);
    }
    request.setRawHeader("content-type", "text/plain;utf-8");
    QNetworkReply *reply = manager.post(request, body);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // Both signals merely quit the loop; the timer and the reply are examined afterwards to see
    // which one it was.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QByteArray result;
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop,
                     [&](qint64 received, qint64 total) {
                         qDebug().noquote() << "downloadFileFromURL,recv=" << received << ",total=" << total
                                            << ",threndId=" << threadText();
                         // Draining the reply as data arrives lets the limit stop an oversized
                         // transfer early instead of after its end.
                         result += reply->readAll();
                         if (result.size() > kMaxDownloadBytes) {
                             tooLarge = true;
                             reply->abort();
                             return;
                         }
                         // The time-out measures silence, not the whole transfer.
                         if (timer.isActive())
                             timer.start();
                     });
    // The handler's start() without an argument reuses this interval: with 30 seconds, data
    // arriving at second 25 moves the limit to second 55.
    timer.start(timeoutSec * 1000);
    // A reply that is already finished would not quit the loop again, and the wait would last
    // until the timer fires.
    if (!reply->isFinished())
        loop.exec();
    if (timer.isActive()) {
        qDebug().noquote() << "downloadFileFromURL,stop timer" << ",threndId=" << threadText();
        timer.stop();
    }

    // Without any HTTP response the attribute is invalid and converts to 0, which fails the test
    // for 200.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A 200 whose body was cut off by the time-out is no answer either.
    const bool ok = status == 200 && reply->isFinished() && reply->error() == QNetworkReply::NoError
                    && !tooLarge;
    qDebug().noquote() << "downloadFileFromURL,1,res=" << (ok ? "true" : "false")
                       << ",resText=" << int(reply->error()) << ",statusCode=" << status;
    if (ok) {
        // Takes what arrived after the last progress signal, so the size has to be checked once
        // more.
        result += reply->readAll();
        if (result.size() > kMaxDownloadBytes) {
            result.clear();
            qDebug("downloadFileFromURL,response too large");
        }
    } else {
        qDebug().noquote() << "downloadFileFromURL,reply->error=" << int(reply->error())
                           << ",threndId=" << threadText();
        result.clear();
        // After a time-out the transfer is still running and is stopped before the reply is
        // deleted.
        if (!reply->isFinished())
            reply->abort();
    }
    delete reply;
    return result;
}

QString cloudHttpAddress(const QString &cmsUrl, const QString &path)
{
    const QUrl ws(cmsUrl);
    QUrl http;
    // Only the scheme and host of cmsUrl count; its own port and path are dropped. wss leads to
    // https on 7443, anything else to http on 6888.
    const bool tls = ws.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    http.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    http.setHost(ws.host());
    http.setPort(tls ? 7443 : 6888);
    if (ws.host().isEmpty())
        qWarning("the cloud address %s names no host", qUtf8Printable(logUrl(cmsUrl)));
    // The path is appended as it is, after the encoding, so it must come already encoded and
    // without a leading slash.
    return QString::fromLatin1(http.toEncoded()) + QLatin1Char('/') + path;
}

QString configuredCloudHttpAddress(const QString &path)
{
    // When no file was found the name is empty, the settings hold no value and the default address
    // is used.
    QSettings settings(foundConfigFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reader"));
    const QString address = settings.value(QStringLiteral("cmsUrl"), QString::fromLatin1(kDefaultCmsUrl)).toString();
    qDebug().noquote() << "ReaderServer::setHttpAddress,httpaddr=" + logUrl(address);
    return cloudHttpAddress(address, path);
}
