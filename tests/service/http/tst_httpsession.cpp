// Sessions and their store: values shared by every copy of a session, the session found again
// through its cookie over a real connection, and sessions dropped once unused for their time.

#include "httptestsupport.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/httpsession.h"
#include "service/http/httpsessionstore.h"

#include <QRegularExpression>
#include <QThread>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Reply;
using httptest::Server;

namespace {

// Counts each client's requests in its session; "/peek" looks without making a session.
class VisitHandler : public HttpRequestHandler {
public:
    explicit VisitHandler(HttpSessionStore *store) : m_store(store) {}
    void service(HttpRequest &request, HttpReply &reply) override
    {
        const bool peek = request.path() == "/peek";
        // With create set to false the store hands back a null session when the request has none,
        // so "/peek" leaves the store as it was.
        HttpSession session = m_store->session(request, reply, !peek);
        // A second lookup within the same request finds the session just made.
        if (!peek && !(m_store->session(request, reply) == session))
            reply.setStatus(500, "second lookup");
        // A missing value converts to 0, so the first counted visit gives 0 + 1 = 1, while a peek
        // adds 0 and shows the stored number.
        const int visits = session.get("visits").toInt() + (peek ? 0 : 1);
        // A peek writes back the number it read. On a null session the call has no effect, and the
        // reply is then "0".
        session.set("visits", visits);
        reply.write(QByteArray::number(visits), true);
    }

private:
    // Not owned. The store has to outlive the handler, which is why the test declares it first.
    HttpSessionStore *m_store;
};

// The Cookie line is left out when no cookie is given. The last CRLF is the empty line that ends
// the headers, so the request has no body.
QByteArray get(const QByteArray &path, const QByteArray &cookie = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n"
           + (cookie.isEmpty() ? QByteArray() : "Cookie: " + cookie + "\r\n") + "\r\n";
}

} // namespace

class HttpSessionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }

    void copiesShareOneSession()
    {
        // A default-made session is null: it has no id, and setting a value on it is silently
        // ignored rather than creating one.
        HttpSession null;
        QVERIFY(null.isNull());
        null.set("k", 1);
        QVERIFY(!null.contains("k"));
        QVERIFY(null.id().isEmpty());

        HttpSession session(true);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(QString(session.id())).hasMatch());
        QVERIFY(HttpSession(true).id() != session.id());
        // The copy refers to the same values, so a change through either object shows in the
        // other. Both directions are tried: set through the copy, remove through the original.
        HttpSession copy = session;
        copy.set("k", "v");
        QCOMPARE(session.get("k").toString(), QString("v"));
        session.remove("k");
        QVERIFY(!copy.contains("k"));

        // Values set from several threads at once all arrive.
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            // The captured session is const inside the lambda, so each thread makes a local copy
            // to write through. Keys run from t * 1000 to t * 1000 + 199 and do not overlap
            // between threads.
            threads << QThread::create([session, t] {
                HttpSession mine = session;
                for (int i = 0; i < 200; ++i)
                    mine.set(QByteArray::number(t * 1000 + i), i);
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // A QThread must have finished before it is deleted, so the wait comes first.
            QVERIFY(thread->wait(10000));
            delete thread;
        }
        // Four threads with 200 distinct keys each make 800. "k" was removed earlier, so a smaller
        // number means a lost write.
        QCOMPARE(copy.all().size(), 800);
    }

    void sessionIsFoundAgainByItsCookie()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
        // The group stays open while the store uses the settings, so its keys are looked up below
        // "sessions".
        settings.beginGroup("sessions");
        settings.setValue("cookieName", "sid");
        // In milliseconds: 120000 here becomes Max-Age=120 in the cookie checked below.
        settings.setValue("expirationTime", 120000);
        HttpSessionStore store(&settings);
        VisitHandler handler(&store);
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));

        Reply reply;
        QVERIFY(httptest::request(client, get("/peek"), reply));
        QVERIFY(!reply.hasHeader("Set-Cookie")); // no session unless asked to make one
        QCOMPARE(store.count(), 0);

        QVERIFY(httptest::request(client, get("/"), reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.body, QByteArray("1"));
        const QRegularExpressionMatch cookie =
            QRegularExpression("^sid=([0-9a-f]{32}); Max-Age=120; Path=/; HttpOnly; SameSite=Lax$")
                .match(QString(reply.header("Set-Cookie")));
        QVERIFY2(cookie.hasMatch(), reply.header("Set-Cookie").constData());
        const QByteArray id = cookie.captured(1).toLatin1();
        QCOMPARE(LogCapture::matching(QString(id)).size(), 0); // the id is a secret

        // The session cookie comes second here, so the store has to pick it out of a list by its
        // configured name.
        QVERIFY(httptest::request(client, get("/", "theme=dark; sid=" + id), reply));
        QCOMPARE(reply.body, QByteArray("2"));
        QVERIFY(httptest::request(client, get("/peek", "sid=" + id), reply));
        QCOMPARE(reply.body, QByteArray("2"));
        // Looking the session up by id, without a request, reaches the same values the handler
        // changed.
        QCOMPARE(store.session(id).get("visits").toInt(), 2);

        // A cookie the store never gave out starts a new session.
        QVERIFY(httptest::request(client, get("/", "sid=" + QByteArray(32, 'a')), reply));
        // The made-up id has the right form but is unknown. The count restarts at 1 under a fresh
        // id, and the store now holds this session beside the first one.
        QCOMPARE(reply.body, QByteArray("1"));
        QVERIFY(!reply.header("Set-Cookie").contains(QByteArray(32, 'a')));
        QCOMPARE(store.count(), 2);

        store.removeSession(store.session(id));
        QVERIFY(httptest::request(client, get("/peek", "sid=" + id), reply));
        // The removed id now gives the peek a null session, so the result is 0 + 0.
        QCOMPARE(reply.body, QByteArray("0"));
    }

    void unusedSessionsExpire()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
        settings.setValue("expirationTime", 300);
        HttpSessionStore store(&settings);
        // This socket is not connected; it is there only because a reply needs one to be
        // constructed.
        QTcpSocket unused;
        HttpReply reply(&unused);
        HttpRequest request(1000, 1000);
        const QByteArray kept = store.session(request, reply).id();
        // The request carries no cookie, so a fresh reply leads to a second session. With the
        // first reply the store would find the session just made, as VisitHandler checks.
        HttpReply otherReply(&unused);
        const QByteArray dropped = store.session(request, otherReply).id();
        QCOMPARE(store.count(), 2);

        QTest::qWait(500);
        // At 500 ms the session is past its 300 ms but still found, because no sweep has removed
        // it yet. This lookup must come before the sweep, or both sessions would go.
        QVERIFY(!store.session(kept).isNull()); // use renews it
        // Runs the sweep directly instead of waiting for a timer. Only the session not looked up
        // since its creation is older than 300 ms now.
        store.sessionTimerEvent();
        QVERIFY(!store.session(kept).isNull());
        QVERIFY(store.session(dropped).isNull());
        QCOMPARE(store.count(), 1);
    }
};

QTEST_GUILESS_MAIN(HttpSessionTest)
#include "tst_httpsession.moc"
