// The static file controller behind a real listener: content types, the cache, and paths that
// try to leave the document root.

#include "httptestsupport.h"

#include "service/http/staticfilecontroller.h"

#include <QDir>
#include <QFile>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Reply;

namespace {

// Creates missing parent folders and replaces existing content. The file is closed when f goes out
// of scope, so the new content is in place when the function returns.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// The document root "www" beside the settings file, with files below its folder "test", a
// secret outside it and links that point out.
class Site {
public:
    // Builds the folder tree, writes the settings, then starts the controller and the listener and
    // connects one client. Entries in values go into the "files" group, so a test can set options
    // such as cacheTime.
    explicit Site(const QVariantMap &values = {})
    {
        const QString www = dir.filePath("www");
        writeFile(www + "/test/index.html", "<h1>hi</h1>");
        writeFile(www + "/test/a.txt", "text");
        writeFile(www + "/test/b.png", "PNG");
        // Together with d.jpeg, an ending for which no content type is expected: the match is by
        // case and by exact ending.
        writeFile(www + "/test/c.JPG", "JPG");
        writeFile(www + "/test/d.jpeg", "JPEG");
        writeFile(www + "/test/s.svg", "<svg/>");
        // One byte above the largest size that is cached; small.bin, at 65536 bytes, is exactly on
        // the limit.
        writeFile(www + "/test/big.bin", QByteArray(65537, 'z'));
        writeFile(www + "/test/small.bin", QByteArray(65536, 'y'));
        // Left empty, so a request for this folder finds no index.html.
        QDir().mkpath(www + "/test/sub");
        writeFile(dir.filePath("secret.txt"), "secret");
        // The folder name begins with the root's own name, so comparing paths as plain text would
        // take "wwwx" for something inside "www".
        writeFile(dir.filePath("wwwx/secret.txt"), "secret");
        QFile::link(dir.filePath("secret.txt"), www + "/test/link.txt");
        QFile::link(dir.path(), www + "/test/linkdir");
        // Unlike the two links above, this one points inside the root and has to be served.
        QFile::link(www + "/test/a.txt", www + "/test/inner.txt");

        QSettings writer(dir.filePath("cardhub.ini"), QSettings::IniFormat);
        writer.beginGroup("files");
        writer.setValue("path", "www"); // relative to the settings file
        // Runs after the default path is written, so a test could replace that as well.
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            writer.setValue(it.key(), it.value());
        writer.endGroup();
        writer.beginGroup("reader");
        writer.setValue("host", "127.0.0.1");
        writer.endGroup();
        // Writes the file out before it is opened again below.
        writer.sync();

        // The controller and the listener each get their own QSettings on the same file, because
        // an open group belongs to the object and they need different ones.
        filesSettings.reset(new QSettings(dir.filePath("cardhub.ini"), QSettings::IniFormat));
        filesSettings->beginGroup("files");
        controller.reset(new StaticFileController(filesSettings.get()));
        listenerSettings.reset(new QSettings(dir.filePath("cardhub.ini"), QSettings::IniFormat));
        listenerSettings->beginGroup("reader");
        listener.reset(new HttpListener(listenerSettings.get(), controller.get()));
        // No port is configured, so the client asks the listener which one it got.
        QVERIFY(client.connectTo(listener->serverPort()));
    }

    // Sends each request over the site's single connection, so a reply with wrong framing would
    // also spoil the next one. A failed exchange gives the status line "no reply", which makes the
    // caller's comparison fail with a readable text.
    Reply get(const QByteArray &path)
    {
        Reply reply;
        if (!httptest::request(client, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n", reply))
            reply.statusLine = "no reply";
        return reply;
    }

    // Members are destroyed in reverse order: the client and the listener go before the
    // controller, then the settings, and the folder last. Moving a member changes that order, and
    // the listener must not outlive its controller.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> filesSettings;
    std::unique_ptr<QSettings> listenerSettings;
    std::unique_ptr<StaticFileController> controller;
    std::unique_ptr<HttpListener> listener;
    Client client;
};

} // namespace

class StaticFilesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    // The cache test counts log lines, so earlier hits must not remain.
    void init() { LogCapture::clear(); }

    void contentTypes_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType"); // empty: no such header
        QTest::newRow("folder gives index.html") << QByteArray("/test/") << QByteArray("<h1>hi</h1>")
                                                 << QByteArray("text/html; charset=UTF-8");
        QTest::newRow("folder without slash") << QByteArray("/test") << QByteArray("<h1>hi</h1>")
                                              << QByteArray("text/html; charset=UTF-8");
        QTest::newRow("text") << QByteArray("/test/a.txt") << QByteArray("text")
                              << QByteArray("text/plain; charset=UTF-8");
        QTest::newRow("png") << QByteArray("/test/b.png") << QByteArray("PNG")
                             << QByteArray("image/png");
        QTest::newRow("svg") << QByteArray("/test/s.svg") << QByteArray("<svg/>")
                             << QByteArray("image/svg+xml");
        // The file is still served with status 200; just the Content-Type header is absent.
        QTest::newRow("ending in capitals") << QByteArray("/test/c.JPG") << QByteArray("JPG")
                                            << QByteArray();
        QTest::newRow("jpeg is not jpg") << QByteArray("/test/d.jpeg") << QByteArray("JPEG")
                                         << QByteArray();
        QTest::newRow("link that stays inside") << QByteArray("/test/inner.txt")
                                                << QByteArray("text")
                                                << QByteArray("text/plain; charset=UTF-8");
    }

    void contentTypes()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        Site site;
        const Reply reply = site.get(path);
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.body, body);
        QCOMPARE(reply.header("Content-Type"), contentType);
        // Separates a missing header from one sent with an empty value, which the comparison above
        // may not tell apart.
        QCOMPARE(reply.hasHeader("Content-Type"), !contentType.isEmpty());
        // No cache option is set in this test, so 60 seconds is what the controller sends by
        // default.
        QCOMPARE(reply.header("Cache-Control"), QByteArray("max-age=60"));
    }

    void refusedPaths_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("body");
        const QByteArray forbidden = "HTTP/1.1 403 forbidden";
        const QByteArray notFound = "HTTP/1.1 404 not found";
        // The first ".." leads from "test" back to "www", the second one above it, where
        // secret.txt really exists.
        QTest::newRow("dot dot") << QByteArray("/test/../../secret.txt") << forbidden
                                 << QByteArray("403 forbidden");
        // The same path with its dots percent-encoded in both letter cases, so the check has to
        // hold for the decoded path.
        QTest::newRow("encoded dot dot") << QByteArray("/test/%2e%2e/%2E%2E/secret.txt") << forbidden
                                         << QByteArray("403 forbidden");
        // Backslashes must count as separators here, even on systems where they are ordinary
        // characters in a file name.
        QTest::newRow("backslash dot dot") << QByteArray("/test\\..\\..\\secret.txt") << forbidden
                                           << QByteArray("403 forbidden");
        // The part before the NUL names an existing file and the part after it ends in .png. The
        // path is refused instead of being cut short.
        QTest::newRow("NUL byte") << QByteArray("/test/a.txt%00.png") << forbidden
                                  << QByteArray("403 forbidden");
        // The path itself has no "..", so only following the link shows that the file lies outside
        // the root.
        QTest::newRow("link to a file outside") << QByteArray("/test/link.txt") << forbidden
                                                << QByteArray("403 forbidden");
        QTest::newRow("link to a folder outside") << QByteArray("/test/linkdir/secret.txt")
                                                  << forbidden << QByteArray("403 forbidden");
        // The root followed by this path names a sibling folder of the root.
        QTest::newRow("sibling folder of the root") << QByteArray("x/secret.txt") << forbidden
                                                 << QByteArray("403 forbidden");
        // Nothing here leaves the root, so the answer is 404 and not 403.
        QTest::newRow("missing file") << QByteArray("/test/none.txt") << notFound
                                      << QByteArray("404 not found");
        QTest::newRow("folder without index.html") << QByteArray("/test/sub") << notFound
                                                   << QByteArray("404 not found");
    }

    void refusedPaths()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, body);
        Site site;
        const Reply reply = site.get(path);
        QCOMPARE(reply.statusLine, statusLine);
        QCOMPARE(reply.body, body);
        // The files outside the root contain this word, so their content would be noticed whatever
        // the status line says.
        QVERIFY(!reply.body.contains("secret"));
    }

    void smallFilesAreServedFromTheCache()
    {
        Site site;
        const Reply first = site.get("/test/a.txt");
        // The first reply is read from disk and sent in chunks. A reply from the cache has a
        // Content-Length instead, which is how this test tells the two apart.
        QVERIFY(first.chunked);
        QCOMPARE(first.body, QByteArray("text"));
        // The new content has 7 bytes, so a Content-Length of 4 below can only belong to the
        // cached "text".
        writeFile(site.dir.filePath("www/test/a.txt"), "changed");
        const Reply second = site.get("/test/a.txt");
        QVERIFY(!second.chunked);
        QCOMPARE(second.header("Content-Length"), QByteArray("4"));
        QCOMPARE(second.body, QByteArray("text")); // the old form until the entry expires
        QCOMPARE(second.header("Content-Type"), QByteArray("text/plain; charset=UTF-8"));
        QCOMPARE(LogCapture::count("StaticFileController: Cache hit for /test/a.txt"), 1);

        // The largest cacheable file is cached, one byte more never is.
        QVERIFY(site.get("/test/small.bin").chunked);
        // The request before this one filled the cache with the file of exactly 65536 bytes.
        QVERIFY(!site.get("/test/small.bin").chunked);
        QVERIFY(site.get("/test/big.bin").chunked);
        // A second request is needed: the first is chunked for any file, cacheable or not.
        const Reply big = site.get("/test/big.bin");
        QVERIFY(big.chunked);
        QCOMPARE(big.body, QByteArray(65537, 'z'));
    }

    void cacheTime_data()
    {
        QTest::addColumn<int>("cacheTime");
        QTest::addColumn<QByteArray>("later");
        // With 0 the entry still serves the old content after the wait, so zero means no time
        // limit and does not switch the cache off.
        QTest::newRow("zero never expires") << 0 << QByteArray("text");
        // The entry lives 50 ms and the test waits 120 ms, so the second request reads the changed
        // file.
        QTest::newRow("expired entry is read again") << 50 << QByteArray("changed");
    }

    void cacheTime()
    {
        QFETCH(int, cacheTime);
        QFETCH(QByteArray, later);
        Site site({{"cacheTime", cacheTime}});
        QCOMPARE(site.get("/test/a.txt").body, QByteArray("text"));
        // Written after the first request has cached "text", so the body of the next reply tells
        // whether it came from the cache or from disk.
        writeFile(site.dir.filePath("www/test/a.txt"), "changed");
        QTest::qWait(120);
        QCOMPARE(site.get("/test/a.txt").body, later);
    }

    // HEAD gets the headers a GET gets and no body: the replies after it on the same connection
    // stay intact, and no file is read for it.
    void headGetsTheHeadersOfAGetWithoutBody()
    {
        Site site;
        auto request = [](const QByteArray &method, const QByteArray &path) {
            return method + " " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        };
        const QByteArray text = "Cache-Control: max-age=60\r\nContent-Type: text/plain; charset=UTF-8\r\n";
        // The replies in request order. The HEAD for a.txt does not fill the cache, so the GET
        // after it is still chunked; that GET does, and the next HEAD reports Content-Length: 4.
        // The missing file reports 13, the length of "404 not found", without sending that text.
        const QByteArray expected =
            "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nTransfer-Encoding: chunked\r\n\r\n"
            "HTTP/1.1 200 OK\r\n" + text + "Transfer-Encoding: chunked\r\n\r\n"
            "HTTP/1.1 200 OK\r\n" + text + "Transfer-Encoding: chunked\r\n\r\n4\r\ntext\r\n0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Length: 4\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\n"
            "HTTP/1.1 404 not found\r\nContent-Length: 13\r\n\r\n"
            "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Type: image/png\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3\r\nPNG\r\n0\r\n\r\n";
        // Large file, small file before and after it is cached, missing file, then a GET.
        const QByteArray received = site.client.exchange(
            request("HEAD", "/test/big.bin") + request("HEAD", "/test/a.txt")
                + request("GET", "/test/a.txt") + request("HEAD", "/test/a.txt")
                + request("HEAD", "/test/none.txt") + request("GET", "/test/b.png"),
            expected.size());
        QCOMPARE(received, expected);
    }

    void missingFilesAreNotCached()
    {
        Site site;
        // The 404 must not be remembered, or the file created next would stay hidden from the
        // second request.
        QCOMPARE(site.get("/test/new.txt").statusLine, QByteArray("HTTP/1.1 404 not found"));
        writeFile(site.dir.filePath("www/test/new.txt"), "new");
        QCOMPARE(site.get("/test/new.txt").body, QByteArray("new"));
    }
};

QTEST_GUILESS_MAIN(StaticFilesTest)
#include "tst_staticfiles.moc"
