// The request parser: one table of request edge cases, run over a real connection and again
// fed to the parser one byte at a time, so that the result never depends on how the bytes
// arrive; multipart uploads are rows of the same table.

#include "httptestsupport.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QBuffer>
#include <QTemporaryFile>

using namespace Olvanto;
using httptest::Client;
using httptest::LogCapture;
using httptest::Reply;
using httptest::Server;

namespace {

const QByteArray kRefused = "REFUSED";

// "name=value" lines for the lookups: method, path, version, body, h:<header>, p:<parameter>,
// file:<field> (content of the uploaded file).
QByteArray dump(const HttpRequest &request, const QByteArrayList &lookups)
{
    QByteArray out;
    for (const QByteArray &lookup : lookups) {
        QByteArray value;
        if (lookup == "method")
            value = request.method();
        else if (lookup == "path")
            value = request.path();
        else if (lookup == "version")
            value = request.version();
        else if (lookup == "body")
            value = request.body();
        else if (lookup.startsWith("h:"))
            value = request.header(lookup.mid(2));
        else if (lookup.startsWith("p:"))
            value = request.parameter(lookup.mid(2));
        else if (lookup.startsWith("file:")) {
            QTemporaryFile *file = request.uploadedFile(lookup.mid(5));
            if (!file)
                value = "<none>";
            else if (file->open())
                value = file->readAll();
            if (file)
                file->close();
        }
        out += lookup + "=" + value + "\n";
    }
    return out;
}

class EchoHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpReply &reply) override
    {
        QMutexLocker lock(&mutex);
        reply.write(dump(request, lookups), true);
    }
    QMutex mutex;
    QByteArrayList lookups;
};

QByteArray head(const QByteArray &line, const QByteArray &headers = QByteArray())
{
    return line + "\r\n" + headers + "\r\n";
}

// A request of exactly size bytes, head only.
QByteArray requestOfSize(int size)
{
    const QByteArray fixed = "GET / HTTP/1.1\r\n\r\n";
    return "GET /" + QByteArray(size - fixed.size(), 'a') + " HTTP/1.1\r\n\r\n";
}

QByteArray multipart(const QByteArray &path, const QByteArray &boundaryParameter,
                     const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary="
           + boundaryParameter + "\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

const QByteArray kFormBody = "--xyz\r\n"
                             "Content-Disposition: form-data; name=\"text\"\r\n"
                             "\r\n"
                             "hi\r\n"
                             "--xyz\r\n"
                             "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "line1\r\nline2\r\n"
                             "--xyz--\r\n";

} // namespace

class HttpRequestTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }

    void edgeCases_data()
    {
        QTest::addColumn<int>("maxRequestSize");
        QTest::addColumn<int>("maxMultiPartSize");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArrayList>("lookups");
        QTest::addColumn<QByteArray>("expected"); // the dump, or kRefused
        const int big = 1600000;
        const int multi = 1000000;
        using L = QByteArrayList;

        QTest::newRow("path and query decoded")
            << big << multi << head("GET /a%20b?x=1&y=%41+B HTTP/1.1") << L{"path", "p:x", "p:y"}
            << QByteArray("path=/a b\np:x=1\np:y=A B\n");
        QTest::newRow("escape decoded once") << big << multi << head("GET /?x=%2541 HTTP/1.1")
                                             << L{"p:x"} << QByteArray("p:x=%41\n");
        QTest::newRow("plus in the path") << big << multi << head("GET /a+b HTTP/1.1") << L{"path"}
                                          << QByteArray("path=/a b\n");
        QTest::newRow("empty names, values and parts")
            << big << multi << head("GET /?a&b=&=c&& HTTP/1.1") << L{"p:a", "p:b", "p:"}
            << QByteArray("p:a=\np:b=\np:=c\n");
        QTest::newRow("last repeated parameter wins") << big << multi << head("GET /?x=1&x=2 HTTP/1.1")
                                                      << L{"p:x"} << QByteArray("p:x=2\n");
        QTest::newRow("form body wins over query")
            << big << multi
            << head("POST /?x=1 HTTP/1.1",
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n")
                   + "x=3"
            << L{"p:x", "body"} << QByteArray("p:x=3\nbody=x=3\n");
        QTest::newRow("body without content type is a form")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: 7\r\n") + "k=v&w=1"
            << L{"p:k", "p:w"} << QByteArray("p:k=v\np:w=1\n");
        QTest::newRow("json body gives no parameters")
            << big << multi
            << head("POST /?q=1 HTTP/1.1",
                    "Content-Type: application/json\r\nContent-Length: 7\r\n") + "{\"x\":1}"
            << L{"p:x", "p:q", "body"} << QByteArray("p:x=\np:q=1\nbody={\"x\":1}\n");
        QTest::newRow("only two hex digits make an escape")
            << big << multi << head("GET /?a=%zz&b=%4&c=%-1&d=%+1&e=%%41&f=%0x1 HTTP/1.1")
            << L{"p:a", "p:b", "p:c", "p:d", "p:e", "p:f"}
            << QByteArray("p:a=%zz\np:b=%4\np:c=%-1\np:d=% 1\np:e=%A\np:f=%0x1\n");
        QTest::newRow("method and version as sent")
            << big << multi << head("gEt /x HTTP/1.1") << L{"method", "version"}
            << QByteArray("method=gEt\nversion=HTTP/1.1\n");
        QTest::newRow("four parts refused") << big << multi << head("GET / x HTTP/1.1") << L{}
                                            << kRefused;
        QTest::newRow("lower-case version refused") << big << multi << head("GET / http/1.1") << L{}
                                                    << kRefused;
        QTest::newRow("two blanks refused") << big << multi << head("GET  / HTTP/1.1") << L{}
                                            << kRefused;
        QTest::newRow("blank lines before the request line")
            << big << multi << "\r\n\r\n" + head("GET /p HTTP/1.1") << L{"path"}
            << QByteArray("path=/p\n");
        QTest::newRow("repeated header, any case")
            << big << multi << head("GET / HTTP/1.1", "X-Dup: 1\r\nx-DUP: 2\r\n")
            << L{"h:X-DUP", "h:x-dup"} << QByteArray("h:X-DUP=2\nh:x-dup=2\n");
        QTest::newRow("continuation line")
            << big << multi << head("GET / HTTP/1.1", "X-A: one\r\n   two\r\n:three\r\n")
            << L{"h:x-a"} << QByteArray("h:x-a=one two :three\n");
        QTest::newRow("blank before the colon stays in the name")
            << big << multi << head("GET / HTTP/1.1", "X-B : v\r\n") << L{"h:x-b", "h:x-b "}
            << QByteArray("h:x-b=\nh:x-b =v\n");
        QTest::newRow("head of exactly maxRequestSize") << 100 << multi << requestOfSize(100)
                                                        << L{"method"} << QByteArray("method=GET\n");
        QTest::newRow("head one byte over") << 100 << multi << requestOfSize(101) << L{} << kRefused;
        QTest::newRow("over the limit before the line ends")
            << 100 << multi << "GET / HTTP/1.1\r\nX: " + QByteArray(200, 'a') << L{} << kRefused;
        // "POST / HTTP/1.1\r\n", "Content-Length: 21\r\n" and "\r\n" take 39 bytes.
        QTest::newRow("body fills maxRequestSize")
            << 60 << multi << head("POST / HTTP/1.1", "Content-Length: 21\r\n") + QByteArray(21, 'b')
            << L{"body"} << "body=" + QByteArray(21, 'b') + "\n";
        QTest::newRow("body one byte over")
            << 60 << multi << head("POST / HTTP/1.1", "Content-Length: 22\r\n") + QByteArray(22, 'b')
            << L{} << kRefused;
        QTest::newRow("content length that is no number")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: abc\r\n") << L{"body"}
            << QByteArray("body=\n");
        QTest::newRow("negative content length") << big << multi
                                                 << head("POST / HTTP/1.1", "Content-Length: -5\r\n")
                                                 << L{} << kRefused;
        QTest::newRow("content length beyond 64 bits")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: 99999999999999999999999\r\n")
            << L{} << kRefused;
        QTest::newRow("content length beyond 32 bits")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: 4294967297\r\n") << L{}
            << kRefused;

        QTest::newRow("multipart field and file")
            << big << multi << multipart("/", "xyz", kFormBody)
            << L{"p:text", "p:upload", "file:upload", "body"}
            << QByteArray("p:text=hi\np:upload=a.txt\nfile:upload=line1\r\nline2\nbody=\n");
        QTest::newRow("quoted boundary") << big << multi << multipart("/", "\"xyz\"", kFormBody)
                                         << L{"p:text", "p:upload"}
                                         << QByteArray("p:text=hi\np:upload=a.txt\n");
        QTest::newRow("query wins over a multipart field")
            << big << multi << multipart("/?text=q", "xyz", kFormBody) << L{"p:text"}
            << QByteArray("p:text=q\n");
        QTest::newRow("unsupported part and empty file part")
            << big << multi
            << multipart("/", "b",
                         "--b\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\ndata\r\n"
                         "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.bin\"\r\n\r\n"
                         "--b--\r\n")
            << L{"p:att", "p:f", "file:f"} << QByteArray("p:att=\np:f=\nfile:f=<none>\n");
        QTest::newRow("multipart body one byte below the limit")
            << big << kFormBody.size() + 1 << multipart("/", "xyz", kFormBody) << L{"p:text"}
            << QByteArray("p:text=hi\n");
        QTest::newRow("multipart body of exactly the limit")
            << big << kFormBody.size() << multipart("/", "xyz", kFormBody) << L{} << kRefused;
        QTest::newRow("multipart announced over the limit")
            << big << 10 << multipart("/", "xyz", kFormBody) << L{} << kRefused;
    }

    void edgeCases()
    {
        QFETCH(int, maxRequestSize);
        QFETCH(int, maxMultiPartSize);
        QFETCH(QByteArray, request);
        QFETCH(QByteArrayList, lookups);
        QFETCH(QByteArray, expected);
        EchoHandler handler;
        handler.lookups = lookups;
        Server server(&handler, {{"maxRequestSize", maxRequestSize},
                                 {"maxMultiPartSize", maxMultiPartSize}});
        Client client;
        QVERIFY(client.connectTo(server.port()));
        if (expected == kRefused) {
            client.send(request);
            QVERIFY(client.waitForClose());
            QCOMPARE(client.received, QByteArray("HTTP/1.1 413 entity too large\r\nConnection: "
                                                 "close\r\n\r\n413 Entity too large\r\n"));
            return;
        }
        Reply reply;
        QVERIFY(httptest::request(client, request, reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.body, expected);
    }

    void edgeCasesByteByByte_data() { edgeCases_data(); }

    void edgeCasesByteByByte()
    {
        QFETCH(int, maxRequestSize);
        QFETCH(int, maxMultiPartSize);
        QFETCH(QByteArray, request);
        QFETCH(QByteArrayList, lookups);
        QFETCH(QByteArray, expected);
        HttpRequest parsed(maxRequestSize, maxMultiPartSize);
        for (int i = 0; i < request.size(); ++i) {
            QBuffer piece;
            piece.setData(request.mid(i, 1));
            piece.open(QIODevice::ReadOnly);
            while (piece.bytesAvailable() > 0 && parsed.state() != HttpRequest::Complete
                   && parsed.state() != HttpRequest::Aborted)
                parsed.readFromSocket(&piece);
        }
        if (expected == kRefused) {
            QCOMPARE(int(parsed.state()), int(HttpRequest::Aborted));
            return;
        }
        QCOMPARE(int(parsed.state()), int(HttpRequest::Complete));
        QCOMPARE(dump(parsed, lookups), expected);
    }

    void percentDecode_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("upper and lower hex") << QByteArray("%4a%4A") << QByteArray("JJ");
        QTest::newRow("escape at the very end") << QByteArray("a%41") << QByteArray("aA");
        QTest::newRow("lone percent at the end") << QByteArray("a%") << QByteArray("a%");
        QTest::newRow("one digit left") << QByteArray("a%4") << QByteArray("a%4");
        QTest::newRow("blank is no hex digit") << QByteArray("% 41") << QByteArray("% 41");
        QTest::newRow("NUL byte") << QByteArray("a%00b") << QByteArray("a\0b", 3);
        QTest::newRow("high byte") << QByteArray("%ff") << QByteArray("\xff");
    }

    void percentDecode()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(HttpRequest::percentDecode(in), out);
    }

    void uploadedFilesVanishWithTheRequest()
    {
        QString path;
        {
            HttpRequest parsed(1600000, 1000000);
            QBuffer buffer;
            buffer.setData(multipart("/", "xyz", kFormBody));
            buffer.open(QIODevice::ReadOnly);
            while (buffer.bytesAvailable() > 0 && parsed.state() != HttpRequest::Complete)
                parsed.readFromSocket(&buffer);
            QVERIFY(parsed.uploadedFile("upload"));
            path = parsed.uploadedFile("upload")->fileName();
            QVERIFY(QFile::exists(path));
        }
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(HttpRequestTest)
#include "tst_httprequest.moc"
