#include "carddata/httprequesthelper.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QThread>

namespace {

constexpr int kAnswerWaitMs = 3000;
constexpr int kThreadStopWaitMs = 3000;
// The most a peer's answer may hold: hundreds of times the Base64 of any picture file of a card
// portrait, so that a peer cannot make the helper buffer without end. A longer answer is dropped
// and counts as an empty one.
constexpr qint64 kMaxAnswerBytes = 8 * 1024 * 1024;

void logSslErrors(const QList<QSslError> &errors)
{
    qDebug() << "qnma ssl error" << errors;
}

} // namespace

HttpRequestHelper::HttpRequestHelper(QObject *parent)
    : QObject(nullptr), manager(nullptr), thread(new QThread)
{
    if (parent)
        parentConnection = connect(parent, &QObject::destroyed, [this] { delete this; });
    moveToThread(thread);
    thread->start(QThread::InheritPriority);

    manager = new QNetworkAccessManager;
    manager->moveToThread(thread);
    connect(manager, &QNetworkAccessManager::sslErrors, manager,
            [](QNetworkReply *, const QList<QSslError> &errors) { logSslErrors(errors); });
}

HttpRequestHelper::~HttpRequestHelper()
{
    disconnect(parentConnection);
    // The manager and its replies belong to the request thread: they are deleted there, by the
    // deferred deletions a thread carries out as it finishes.
    manager->deleteLater();
    thread->quit();
    if (!thread->wait(kThreadStopWaitMs)) {
        qWarning(" HttpRequest quit error");
        // Releasing a running thread or the objects it serves would crash: they are left to the
        // thread, which deletes the manager when it ends, and the thread object to the process.
        return;
    }
    delete thread;
}

bool HttpRequestHelper::requestBlocking(const QUrl &url, const QByteArray &data,
                                        QByteArray &outData)
{
    bool posted = false;
    // A blocking call into the request thread from that thread itself would wait for ever; Qt
    // refuses it and the request fails.
    if (!QMetaObject::invokeMethod(this, "postData", Qt::BlockingQueuedConnection,
                                   Q_RETURN_ARG(bool, posted), Q_ARG(const QUrl &, url),
                                   Q_ARG(const QByteArray &, data))
        || !posted)
        return false;
    return waitResponse(outData);
}

bool HttpRequestHelper::postData(const QUrl &url, const QByteArray &data)
{
    if (!replyLock.tryAcquire())
        return false;
    qDebug().noquote() << "postData url" << url.toString();

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json;charset=UTF-8"));
    request.setRawHeader("image-format", "BMP");
    QNetworkReply *reply = manager->post(request, data);
    reply->setReadBufferSize(kMaxAnswerBytes + 1);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > kMaxAnswerBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, reply, [this, reply] {
        replyBody = reply->bytesAvailable() > kMaxAnswerBytes ? QByteArray() : reply->readAll();
        reply->deleteLater();
        replyLock.release();
    });
    connect(reply, &QNetworkReply::sslErrors, reply, &logSslErrors);
    return true;
}

bool HttpRequestHelper::waitResponse(QByteArray &outData)
{
    if (!replyLock.tryAcquire(1, kAnswerWaitMs)) {
        qWarning("waitSecret wait lock timeout");
        return false;
    }
    outData = replyBody;
    replyLock.release();
    return true;
}
