// The blocking HTTP helper against peers on 127.0.0.1: the request as sent, the bounded wait and
// what a late answer does to the next requests, peers that close, stall or answer too much, TLS
// peers that verify and one that must be refused, and teardown with a request still pending.

#include "carddata/httprequesthelper.h"

#include "tests/carddata/support/httppeer.h"

#include <QSslConfiguration>
#include <QtTest>

using httptest::LogCapture;

namespace {

QUrl url(quint16 port, const QString &path, const QString &scheme = "http")
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port).arg(path));
}

} // namespace

class HttpRequestHelperTest : public QObject {
    Q_OBJECT
private:
    httptest::TestPki m_pki;
    std::unique_ptr<httppeer::Peers> m_peers;

    int requestsTo(const QByteArray &path) const
    {
        int n = 0;
        for (const auto &r : m_peers->handler.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        LogCapture::install();
        QVERIFY(QSslSocket::supportsSsl());
        QVERIFY(m_pki.create());
        m_peers.reset(new httppeer::Peers(&m_pki));
        QVERIFY(m_peers->startPeers());
    }
    void init() { LogCapture::clear(); }
    void cleanupTestCase() { m_peers.reset(); }

    void postsAndReturnsTheAnswer()
    {
        HttpRequestHelper helper;
        QByteArray answer;
        QVERIFY(helper.requestBlocking(url(m_peers->plainPort, "/echo"), "photo", answer));
        QCOMPARE(answer, QByteArray("answer:photo"));
        const httppeer::Recorded sent = m_peers->handler.requests().last();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.body, QByteArray("photo"));
        QCOMPARE(sent.contentType, QByteArray("application/json;charset=UTF-8"));
        QCOMPARE(sent.imageFormat, QByteArray("BMP"));
        // The helper serves one request after another.
        QVERIFY(helper.requestBlocking(url(m_peers->plainPort, "/echo"), "again", answer));
        QCOMPARE(answer, QByteArray("answer:again"));
    }

    // An answer that comes after the wait gave up (the peer holds it until the test lets it go):
    // the helper refuses new requests until the late answer is in, keeps that answer for the
    // next wait, then works again.
    void lateAnswer()
    {
        HttpRequestHelper helper;
        QByteArray answer = "untouched";
        QVERIFY(!helper.requestBlocking(url(m_peers->plainPort, "/hold"), "late", answer));
        QCOMPARE(answer, QByteArray("untouched"));
        QCOMPARE(LogCapture::count("waitSecret wait lock timeout"), 1);

        const int echoes = requestsTo("/echo");
        QVERIFY(!helper.requestBlocking(url(m_peers->plainPort, "/echo"), "refused", answer));
        QCOMPARE(requestsTo("/echo"), echoes); // nothing was sent

        m_peers->handler.release();
        QVERIFY(helper.waitResponse(answer) || helper.waitResponse(answer));
        QCOMPARE(answer, QByteArray("answer:late"));
        QVERIFY(helper.requestBlocking(url(m_peers->plainPort, "/echo"), "next", answer));
        QCOMPARE(answer, QByteArray("answer:next"));
    }

    void answerBeforeTheWait()
    {
        HttpRequestHelper helper;
        const int echoes = m_peers->handler.finished("/echo");
        bool posted = false;
        QVERIFY(QMetaObject::invokeMethod(&helper, "postData", Qt::BlockingQueuedConnection,
                                          Q_RETURN_ARG(bool, posted),
                                          Q_ARG(QUrl, url(m_peers->plainPort, "/echo")),
                                          Q_ARG(QByteArray, "early")));
        QVERIFY(posted);
        QVERIFY(QTest::qWaitFor([&] { return m_peers->handler.finished("/echo") > echoes; }));
        QTest::qWait(200); // time for the answer to reach the helper
        QByteArray answer;
        QVERIFY(helper.waitResponse(answer));
        QCOMPARE(answer, QByteArray("answer:early"));
    }

    // Answers that come to an empty body, after which the helper is free for the next request.
    void emptyAnswers_data()
    {
        QTest::addColumn<bool>("closing");
        QTest::addColumn<QString>("path");
        QTest::newRow("peer closes without an answer") << true << "/";
        QTest::newRow("answer beyond the cap") << false << "/huge";
    }

    void emptyAnswers()
    {
        QFETCH(bool, closing);
        QFETCH(QString, path);
        HttpRequestHelper helper;
        QByteArray answer = "untouched";
        const quint16 port = closing ? m_peers->closingPort : m_peers->plainPort;
        QVERIFY(helper.requestBlocking(url(port, path), "photo", answer));
        QVERIFY(answer.isEmpty());
        QVERIFY(helper.requestBlocking(url(m_peers->plainPort, "/echo"), "after", answer));
        QCOMPARE(answer, QByteArray("answer:after"));
    }

    // A peer that never answers keeps the request pending; the helper still tears down cleanly
    // (its network manager and pending reply go with its thread).
    void stallingPeerAndTeardown()
    {
        auto *helper = new HttpRequestHelper;
        QByteArray answer;
        QVERIFY(!helper->requestBlocking(url(m_peers->stallingPort, "/"), "photo", answer));
        QVERIFY(!helper->requestBlocking(url(m_peers->plainPort, "/echo"), "photo", answer));
        delete helper;
        QCOMPARE(LogCapture::count(" HttpRequest quit error"), 0);
    }

    void helperFollowsItsParent()
    {
        QPointer<HttpRequestHelper> helper;
        {
            QObject parent;
            helper = new HttpRequestHelper(&parent);
            QByteArray answer;
            QVERIFY(helper->requestBlocking(url(m_peers->plainPort, "/echo"), "x", answer));
        }
        QVERIFY(helper.isNull());
    }

    void selfSignedPeerIsRefused()
    {
        HttpRequestHelper helper;
        QByteArray answer = "untouched";
        const int before = m_peers->handler.requests().size();
        QVERIFY(helper.requestBlocking(url(m_peers->selfSignedTlsPort, "/echo", "https"),
                                       "secret photo", answer));
        QVERIFY(answer.isEmpty());
        QCOMPARE(m_peers->handler.requests().size(), before); // the body never left
        QVERIFY(LogCapture::count("qnma ssl error") >= 1);
        // The refusal freed the helper for the next request.
        QVERIFY(helper.requestBlocking(url(m_peers->plainPort, "/echo"), "after", answer));
        QCOMPARE(answer, QByteArray("answer:after"));
    }

    // Once the test CA is trusted, its peer is served, by name and by address; the self-signed
    // peer still is not.
    void trustedPeerIsServed()
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration saved = config;
        config.setCaCertificates(config.caCertificates() + m_pki.ca());
        QSslConfiguration::setDefaultConfiguration(config);

        HttpRequestHelper helper;
        QByteArray answer;
        QVERIFY(helper.requestBlocking(url(m_peers->trustedTlsPort, "/echo", "https"), "a", answer));
        QCOMPARE(answer, QByteArray("answer:a"));
        QVERIFY(helper.requestBlocking(
            QUrl(QStringLiteral("https://localhost:%1/echo").arg(m_peers->trustedTlsPort)), "b",
            answer));
        QCOMPARE(answer, QByteArray("answer:b"));
        QCOMPARE(LogCapture::count("qnma ssl error"), 0);
        QVERIFY(helper.requestBlocking(url(m_peers->selfSignedTlsPort, "/echo", "https"), "c",
                                       answer));
        QVERIFY(answer.isEmpty());
        QSslConfiguration::setDefaultConfiguration(saved);
    }
};

QTEST_GUILESS_MAIN(HttpRequestHelperTest)
#include "tst_httprequesthelper.moc"
