#pragma once

// HTTP peers on 127.0.0.1 for the blocking request helper and the portrait decoding service. The
// blocking calls under test hold the test's own thread, so every peer lives in a thread of its
// own: the project's HTTP server (plain, TLS with a certificate of the test CA, TLS with a
// self-signed certificate), a port that accepts and closes at once, and one that accepts and
// never answers.
//
// Paths of the HTTP servers (every request is recorded):
//   /echo          "answer:" followed by the request body
//   /hold          the same answer once the test calls release() (or after 30 s)
//   /garbage       a body that is not Base64 of an image
//   /huge          a body of 12 MB
//   /decode        a decoding service: the body is a photo record in Base64; the answer is the
//                  Base64 of a BMP file of what `decode` (set by the test) makes of it

#include "tests/service/http/httptestsupport.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QBuffer>
#include <QImage>
#include <QSemaphore>
#include <QThread>

#include <functional>

namespace httppeer {

struct Recorded {
    QByteArray method;
    QByteArray path;
    QByteArray body;
    QByteArray contentType;
    QByteArray imageFormat;
};

class Handler : public Olvanto::HttpRequestHandler {
public:
    std::function<QImage(const QByteArray &record)> decode;

    void service(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply) override
    {
        const QByteArray path = request.path();
        {
            QMutexLocker lock(&m_mutex);
            m_requests << Recorded{request.method(), path, request.body(),
                                   request.header("Content-Type"), request.header("image-format")};
        }
        QByteArray answer = "answer:" + request.body();
        if (path == "/hold")
            m_hold.tryAcquire(1, 30000);
        else if (path == "/garbage")
            answer = "<html>no picture here</html>";
        else if (path == "/huge")
            answer = QByteArray(12 * 1024 * 1024, 'h');
        else if (path == "/decode") {
            QByteArray bmp;
            QBuffer buffer(&bmp);
            buffer.open(QIODevice::WriteOnly);
            if (decode)
                decode(QByteArray::fromBase64(request.body())).save(&buffer, "BMP");
            answer = bmp.toBase64();
        }
        reply.write(answer, true);
        QMutexLocker lock(&m_mutex);
        m_finished << path;
    }

    void release() { m_hold.release(); }

    QList<Recorded> requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    int finished(const QByteArray &path) const
    {
        QMutexLocker lock(&m_mutex);
        return m_finished.count(path);
    }

private:
    mutable QMutex m_mutex;
    QList<Recorded> m_requests;
    QByteArrayList m_finished;
    QSemaphore m_hold;
};

// The peers, started by startPeers() and stopped by the destructor.
class Peers : public QThread {
public:
    explicit Peers(const httptest::TestPki *pki = nullptr) : m_pki(pki) {}
    ~Peers() override
    {
        quit();
        wait();
    }
    bool startPeers()
    {
        start();
        return m_ready.tryAcquire(1, 30000) && plainPort != 0;
    }

    Handler handler;
    quint16 plainPort = 0;
    quint16 trustedTlsPort = 0;     // certificate of the test CA
    quint16 selfSignedTlsPort = 0;  // certificate no one vouches for
    quint16 closingPort = 0;        // accepts and closes without a word
    quint16 stallingPort = 0;       // accepts and never answers

protected:
    void run() override
    {
        httptest::Server plain(&handler);
        std::unique_ptr<httptest::Server> trusted, selfSigned;
        if (m_pki) {
            trusted.reset(new httptest::Server(
                &handler, {{"sslKeyFile", m_pki->filePath("server.key")},
                           {"sslCertFile", m_pki->filePath("server.crt")}}));
            selfSigned.reset(new httptest::Server(
                &handler, {{"sslKeyFile", m_pki->filePath("self.key")},
                           {"sslCertFile", m_pki->filePath("self.crt")}}));
            trustedTlsPort = trusted->port();
            selfSignedTlsPort = selfSigned->port();
        }
        QTcpServer closing, stalling;
        closing.listen(QHostAddress::LocalHost);
        stalling.listen(QHostAddress::LocalHost);
        QObject::connect(&closing, &QTcpServer::newConnection, [&closing] {
            while (QTcpSocket *s = closing.nextPendingConnection()) {
                s->close();
                s->deleteLater();
            }
        });
        closingPort = closing.serverPort();
        stallingPort = stalling.serverPort();
        plainPort = plain.port();
        m_ready.release();
        exec();
    }

private:
    const httptest::TestPki *m_pki;
    QSemaphore m_ready;
};

} // namespace httppeer
