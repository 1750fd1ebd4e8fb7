#pragma once

// A blocking HTTP POST for threads without an event loop of their own (the GUI thread decoding a
// portrait through a decoding service).
//
// The helper owns a request thread that runs its network manager, and after construction the
// helper itself lives there. requestBlocking hands the request over to that thread by a blocking
// queued call of postData, then waits at most 3000 ms for the answer. One request is pending at a
// time: postData takes the reply gate, the reply's finished handler stores the body and opens the
// gate, waitResponse takes the gate to collect the body. A caller that timed out leaves the request
// pending: further requests are refused until its answer has arrived, and that late body waits for
// the next successful waitResponse.
//
// Network and HTTP errors are not judged here: a failed request finishes with whatever body it
// has (usually none), and the caller decides what the body is worth. An answer of more than 8 MB
// is dropped unread beyond that and counts as an empty body. TLS peers are verified
// against the system's trust store; a certificate that does not verify fails the request, and the
// errors are logged, never ignored.
//
// requestBlocking must not be called from the request thread. The destructor stops the request
// thread first; the network manager, its replies and the thread are released only once it ended.

#include <QByteArray>
#include <QObject>
#include <QSemaphore>
#include <QUrl>

class QNetworkAccessManager;
class QThread;

class HttpRequestHelper : public QObject
{
    Q_OBJECT
public:
    // The helper moves itself into its request thread, which an object with a parent cannot do:
    // a parent is honoured by deleting the helper when the parent is destroyed.
    explicit HttpRequestHelper(QObject *parent = nullptr);
    ~HttpRequestHelper() override;

    // Posts `data` to `url` and waits for the answer; true with the answer's body in `outData`,
    // false when a request is still pending or no answer came within 3000 ms.
    bool requestBlocking(const QUrl &url, const QByteArray &data, QByteArray &outData);

public slots:
    // Request thread: sends the POST; false, sending nothing, while a request is pending.
    bool postData(const QUrl &url, const QByteArray &data);
    // Caller's thread: waits at most 3000 ms for the pending answer.
    bool waitResponse(QByteArray &outData);

private:
    QNetworkAccessManager *manager;
    QThread *thread;
    // The reply gate, held from a successful postData until the answer is stored. A binary
    // semaphore rather than a mutex: the helper may be destroyed while a request still holds it.
    QSemaphore replyLock{1};
    QByteArray replyBody;
    QMetaObject::Connection parentConnection;
};
