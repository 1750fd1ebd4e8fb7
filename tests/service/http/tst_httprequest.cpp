// The request parser: one table of request edge cases, run over a real connection and again
// fed to the parser one byte at a time, so that the result never depends on how the bytes
// arrive; multipart uploads are rows of the same table.

#include "httptestsupport.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QBuffer>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <dirent.h>
#include <unistd.h>

using namespace Olvanto;
using httptest::Client;
using httptest::HeapCounter;
using httptest::LogCapture;
using httptest::Reply;
using httptest::Server;

namespace {

// The expected result of a refused request: its status.
QByteArray refused(int status)
{
    // The prefix "REFUSED " is eight characters long, and readers of the value skip it with
    // mid(8): "REFUSED 413" gives 413 back. A change to the prefix must be made in refusalText()
    // and in both edge case functions too.
    return "REFUSED " + QByteArray::number(status);
}
// Stands for 413, which the rows expect for exceeded limits and also for a malformed request line;
// other refusals name their status.
const QByteArray kRefused = refused(413);

// Gives the complete bytes the client must have received by the time the connection closes, so a
// changed reason phrase, an extra header or anything sent after the text fails the comparison. A
// status without a case of its own falls through to the 413 text.
QByteArray refusalText(const QByteArray &expected)
{
    const int status = expected.mid(8).toInt();
    switch (status) {
    case 400:
        return "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
    case 500:
        return "HTTP/1.1 500 internal server error\r\nConnection: close\r\n\r\n"
               "500 Internal server error\r\n";
    case 501:
        return "HTTP/1.1 501 not implemented\r\nConnection: close\r\n\r\n"
               "501 Not implemented\r\n";
    default:
        return "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
    }
}

// The headers are spliced in as they are, so each must bring its own CRLF. The chunks {"k=v",
// "&w=1"} become "3", "k=v", "4", "&w=1" and the closing "0", each on a line of its own. An empty
// chunk in the list would be written as size 0 and end the body early.
QByteArray chunked(const QByteArray &path, const QByteArray &headers, const QByteArrayList &chunks)
{
    QByteArray out = "POST " + path + " HTTP/1.1\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n";
    // Sizes are written in base 16, as chunked coding demands: a chunk of 80 bytes is announced as
    // "50".
    for (const QByteArray &chunk : chunks)
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    return out + "0\r\n\r\n";
}

// All lines share the name "a" and differ only in the value, which counts from 0. The last of n
// lines therefore carries n - 1, and a lookup of "a" shows whether it was the one that counted.
QByteArray headerLines(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += "a:" + QByteArray::number(i) + "\r\n";
    return out;
}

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
            // The pointer is null when the request has no file for that field. The file is closed
            // again after reading, so the handler leaves no descriptor open behind it.
            QFile *file = request.uploadedFile(lookup.mid(5));
            if (!file)
                value = "<none>";
            else if (file->open(QIODevice::ReadOnly))
                value = file->readAll();
            if (file)
                file->close();
        }
        out += lookup + "=" + value + "\n";
    }
    return out;
}

// Answers with the dump of the lookups, which lets a test compare what the parser understood as
// plain text in the reply. The test fills the lookups before the server starts and doesn't touch
// them afterwards, since it writes them without taking the mutex.
class EchoHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpReply &reply) override
    {
        // One handler object serves the whole server, so the lock keeps calls from different
        // connection threads apart.
        QMutexLocker lock(&mutex);
        reply.write(dump(request, lookups), true);
    }
    QMutex mutex;
    QByteArrayList lookups;
};

// Adds the blank line that ends the head. Headers must end in CRLF themselves, or the last one
// would swallow that blank line.
QByteArray head(const QByteArray &line, const QByteArray &headers = QByteArray())
{
    return line + "\r\n" + headers + "\r\n";
}

QByteArray get(const QByteArray &path)
{
    return head("GET " + path + " HTTP/1.1");
}

// A request of exactly size bytes, head only.
QByteArray requestOfSize(int size)
{
    // The fixed part takes 18 bytes, so a size of 100 pads the path with 82 letters: 5 for "GET
    // /", 82, and 13 for the rest. The size must not be below 18.
    const QByteArray fixed = "GET / HTTP/1.1\r\n\r\n";
    return "GET /" + QByteArray(size - fixed.size(), 'a') + " HTTP/1.1\r\n\r\n";
}

// The boundary parameter is inserted unchanged, so a row can pass it with quotes. The body must
// already contain its delimiter lines; only its length is worked out here.
QByteArray multipart(const QByteArray &path, const QByteArray &boundaryParameter,
                     const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary="
           + boundaryParameter + "\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

// The CRLF ahead of each "--xyz" belongs to the delimiter, not to the content. The field is thus
// "hi" without a line end, and the file is "line1\r\nline2" with only its inner one.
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

// The descriptors the process holds now.
int openDescriptors()
{
    // The entries "." and ".." and the descriptor opendir() itself uses are counted too, so the
    // result is a few too high. That offset is the same each time, which makes the number good for
    // comparing two calls but not as an exact count.
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// Whether the process holds a file below that folder open.
bool holdsFileIn(const QString &folder)
{
    // The slash at the end keeps a sibling folder out: without it, "/tmp/ab" would match the
    // folder "/tmp/a".
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    bool found = false;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            char target[4096];
            const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray(entry->d_name);
            // readlink() adds no terminating NUL, so the target is built from the returned length.
            // For "." and "..", which are no links, it returns -1 and the entry is passed over.
            const ssize_t n = readlink(link.constData(), target, sizeof(target));
            found = found || (n > 0 && QByteArray(target, int(n)).startsWith(prefix));
        }
        closedir(dir);
    }
    return found;
}

// Counts the process's descriptors while it serves each request, and reads one uploaded file.
class DescriptorHandler : public HttpRequestHandler {
public:
    void service(HttpRequest &request, HttpReply &reply) override
    {
        // Counted before the upload is opened below, or the handler's own descriptor would be part
        // of the number.
        descriptors << openDescriptors();
        // "f2999" is the last part of the upload request. The plain request sent first has no such
        // file, gets null and only adds its count.
        if (QFile *file = request.uploadedFile("f2999")) {
            if (file->open(QIODevice::ReadOnly))
                lastUpload = file->readAll();
            file->close();
        }
        reply.write("ok", true);
    }
    // One entry per request in the order served: the first is the baseline, the second the upload.
    // There is no lock because the test sends one request at a time and reads the list only after
    // the reply.
    QList<int> descriptors;
    QByteArray lastUpload;
};

} // namespace

// Cases that need a server build their own, so what they share is the state of the process: the
// log capture, the heap counter and the TMPDIR variable. A case that changes one of these has to
// put it back.
class HttpRequestTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }

    // A row holds the two size limits, the raw bytes, the lookups to dump and the expected text.
    // Rows that expect a refusal leave the lookups empty, since no handler gets to answer. Every
    // row added here also runs through the byte-by-byte case.
    void edgeCases_data()
    {
        QTest::addColumn<int>("maxRequestSize");
        QTest::addColumn<int>("maxMultiPartSize");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArrayList>("lookups");
        QTest::addColumn<QByteArray>("expected"); // the dump, or kRefused
        // These two keep the limits out of the way; rows about a limit put a small number in their
        // place.
        const int big = 1600000;
        const int multi = 1000000;
        using L = QByteArrayList;

        QTest::newRow("path and query decoded")
            << big << multi << head("GET /a%20b?x=1&y=%41+B HTTP/1.1") << L{"path", "p:x", "p:y"}
            << QByteArray("path=/a b\np:x=1\np:y=A B\n");
        // "%25" becomes "%", and the "41" behind it must stay text. A second pass of decoding
        // would turn the result into "A".
        QTest::newRow("escape decoded once") << big << multi << head("GET /?x=%2541 HTTP/1.1")
                                             << L{"p:x"} << QByteArray("p:x=%41\n");
        QTest::newRow("plus in the path") << big << multi << head("GET /a+b HTTP/1.1") << L{"path"}
                                          << QByteArray("path=/a b\n");
        // "a" has no equals sign and gets an empty value, while "=c" is stored under the empty
        // name. The empty parts after it must be skipped: if they were stored, they would
        // overwrite "c" under that same name.
        QTest::newRow("empty names, values and parts")
            << big << multi << head("GET /?a&b=&=c&& HTTP/1.1") << L{"p:a", "p:b", "p:"}
            << QByteArray("p:a=\np:b=\np:=c\n");
        QTest::newRow("last repeated parameter wins") << big << multi << head("GET /?x=1&x=2 HTTP/1.1")
                                                      << L{"p:x"} << QByteArray("p:x=2\n");
        // The body's value replaces the one from the query, and the raw body stays readable.
        // Multipart fields go the other way, as a row further down shows.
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
        // A general number parser would accept the signs in "%-1" and "%+1" or the prefix in
        // "%0x1", so both characters must be checked as hex digits. "%+1" still changes to "% 1"
        // because its plus is decoded as a blank. In "%%41" the first percent stays and the second
        // starts a valid escape, giving "%A".
        QTest::newRow("only two hex digits make an escape")
            << big << multi << head("GET /?a=%zz&b=%4&c=%-1&d=%+1&e=%%41&f=%0x1 HTTP/1.1")
            << L{"p:a", "p:b", "p:c", "p:d", "p:e", "p:f"}
            << QByteArray("p:a=%zz\np:b=%4\np:c=%-1\np:d=% 1\np:e=%A\np:f=%0x1\n");
        QTest::newRow("method and version as sent")
            << big << multi << head("gEt /x HTTP/1.1") << L{"method", "version"}
            << QByteArray("method=gEt\nversion=HTTP/1.1\n");
        // A request line needs exactly three parts with single blanks between them. This row and
        // the next two get 413 for a malformed line, not 400.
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
        // The blanks that begin a continuation shrink to a single one. ":three" has no name ahead
        // of its colon, so it is joined to the header before it instead of starting a new one.
        QTest::newRow("continuation line")
            << big << multi << head("GET / HTTP/1.1", "X-A: one\r\n   two\r\n:three\r\n")
            << L{"h:x-a"} << QByteArray("h:x-a=one two :three\n");
        // Else the length would be another header's, and the body the next request.
        QTest::newRow("blank before the colon refused")
            << big << multi << head("POST / HTTP/1.1", "Content-Length : 18\r\n") + get("/x")
            << L{} << refused(400);
        QTest::newRow("tab before the colon refused")
            << big << multi << head("GET / HTTP/1.1", "X-B\t: v\r\n") << L{} << refused(400);
        QTest::newRow("bare LF ends lines")
            << big << multi << QByteArray("GET /p HTTP/1.1\nX-A: 1\n\n") << L{"path", "h:x-a"}
            << QByteArray("path=/p\nh:x-a=1\n");
        // The values run from 0, so the last permitted line holds kMaxHeaderFields - 1. The next
        // row is refused although all its lines share one name: the limit counts lines, not
        // distinct names.
        QTest::newRow("as many header fields as allowed")
            << big << multi << head("GET / HTTP/1.1", headerLines(HttpRequest::kMaxHeaderFields))
            << L{"h:a"} << "h:a=" + QByteArray::number(HttpRequest::kMaxHeaderFields - 1) + "\n";
        QTest::newRow("one header field too many")
            << big << multi << head("GET / HTTP/1.1", headerLines(HttpRequest::kMaxHeaderFields + 1))
            << L{} << kRefused;

        // The replacements add an extension to the second chunk's size line and a trailer field
        // after the last chunk. The extension must not disturb the size of 4, and the trailer must
        // not show up among the headers. Without a content type the joined body is read as a form.
        QTest::newRow("chunked form body")
            << big << multi
            << chunked("/?q=1", "", {"k=v", "&w=1"}).replace("4\r\n&w", "4;ext=1\r\n&w")
                   .replace("0\r\n\r\n", "0\r\nTrailer-Field: t\r\n\r\n")
            << L{"p:k", "p:w", "p:q", "body", "h:trailer-field"}
            << QByteArray("p:k=v\np:w=1\np:q=1\nbody=k=v&w=1\nh:trailer-field=\n");
        // "1A" is 26 in hex; read as decimal or in lower case only, it would not match the 26
        // bytes that follow.
        QTest::newRow("chunked in any case, hex sizes")
            << big << multi
            << head("POST / HTTP/1.1", "Transfer-Encoding: ChunKed\r\nContent-Type: text/plain\r\n")
                   + "1A\r\n" + QByteArray(26, 'z') + "\r\n0\r\n\r\n"
            << L{"body"} << "body=" + QByteArray(26, 'z') + "\n";
        // Bytes 50 and 51 of the form body are the CR and LF that end the first part's header
        // line. The cuts put the CR in a chunk of its own and the LF at the start of the next, so
        // a delimiter or line split between chunks must still be recognised.
        QTest::newRow("chunked multipart")
            << big << multi
            << chunked("/", "Content-Type: multipart/form-data; boundary=xyz\r\n",
                       {kFormBody.left(50), kFormBody.mid(50, 1), kFormBody.mid(51)})
            << L{"p:text", "p:upload", "file:upload"}
            << QByteArray("p:text=hi\np:upload=a.txt\nfile:upload=line1\r\nline2\n");
        // The head takes 47 bytes and the chunk 80. Either would fit into 100, but together they
        // make 127, so decoded chunks have to count on top of the head.
        QTest::newRow("chunk beyond maxRequestSize")
            << 100 << multi << chunked("/", "", {QByteArray(80, 'c')}) << L{} << kRefused;
        QTest::newRow("chunked multipart beyond its limit")
            << big << 100
            << chunked("/", "Content-Type: multipart/form-data; boundary=xyz\r\n", {kFormBody})
            << L{} << kRefused;
        QTest::newRow("chunk size that is no number")
            << big << multi << head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "zz\r\n"
            << L{} << refused(400);
        // The size says 2, so "c" stands where the CRLF after the chunk belongs.
        QTest::newRow("chunk longer than its size")
            << big << multi
            << head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n0\r\n\r\n"
            << L{} << refused(400);
        // A request hidden in the body must never be served.
        QTest::newRow("length and chunked together")
            << big << multi
            << head("POST / HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n")
                   + "0\r\n\r\n" + get("/hidden")
            << L{} << refused(400);
        // Lengths that disagree leave it open where the body ends. Repeating the same length, as
        // in the next row, is accepted.
        QTest::newRow("two different lengths")
            << big << multi
            << head("POST / HTTP/1.1", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab"
            << L{} << refused(400);
        QTest::newRow("two equal lengths")
            << big << multi
            << head("POST / HTTP/1.1", "Content-Length: 2\r\nContent-Length: 2\r\n") + "ab"
            << L{"body"} << QByteArray("body=ab\n");
        QTest::newRow("other transfer coding")
            << big << multi << head("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n") << L{}
            << refused(501);
        // Chunked framing alone would be readable here, but the content would still be compressed,
        // so the whole list is refused.
        QTest::newRow("chunked after another coding")
            << big << multi << head("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n")
            << L{} << refused(501);
        QTest::newRow("head of exactly maxRequestSize") << 100 << multi << requestOfSize(100)
                                                        << L{"method"} << QByteArray("method=GET\n");
        QTest::newRow("head one byte over") << 100 << multi << requestOfSize(101) << L{} << kRefused;
        // The last line never ends, so the limit has to apply to an unfinished line as well; a
        // check made only at line ends would wait for more bytes forever.
        QTest::newRow("over the limit before the line ends")
            << 100 << multi << "GET / HTTP/1.1\r\nX: " + QByteArray(200, 'a') << L{} << kRefused;
        // "POST / HTTP/1.1\r\n", "Content-Length: 21\r\n" and "\r\n" take 39 bytes.
        QTest::newRow("body fills maxRequestSize")
            << 60 << multi << head("POST / HTTP/1.1", "Content-Length: 21\r\n") + QByteArray(21, 'b')
            << L{"body"} << "body=" + QByteArray(21, 'b') + "\n";
        // The head is again 39 bytes, and 39 + 22 = 61 is one over the limit of 60.
        QTest::newRow("body one byte over")
            << 60 << multi << head("POST / HTTP/1.1", "Content-Length: 22\r\n") + QByteArray(22, 'b')
            << L{} << kRefused;
        // A value that isn't a number counts as no length at all: the request completes with an
        // empty body instead of being refused.
        QTest::newRow("content length that is no number")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: abc\r\n") << L{"body"}
            << QByteArray("body=\n");
        QTest::newRow("negative content length") << big << multi
                                                 << head("POST / HTTP/1.1", "Content-Length: -5\r\n")
                                                 << L{} << kRefused;
        // Converting this number fails just as "abc" does, yet it must be refused and not taken
        // for a missing length.
        QTest::newRow("content length beyond 64 bits")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: 99999999999999999999999\r\n")
            << L{} << kRefused;
        // This is 2^32 + 1, which would shrink to 1 if cut to 32 bits. No body is sent, so the
        // refusal has to come from the header alone.
        QTest::newRow("content length beyond 32 bits")
            << big << multi << head("POST / HTTP/1.1", "Content-Length: 4294967297\r\n") << L{}
            << kRefused;

        // For a file part the parameter holds the file name and the content is only in the
        // uploaded file. The body lookup stays empty for multipart requests.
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
        // A part that isn't form-data is skipped. A file part without content yields neither a
        // file nor its name as a parameter, although "e.bin" was given.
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
        // This limit is exclusive: a body as long as maxMultiPartSize is already refused.
        // maxRequestSize is inclusive, as the row with a head of exactly 100 bytes shows.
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
        // A refused request must end in a closed connection. Waiting for the close first means
        // nothing more can arrive, so the comparison covers all that the server sent.
        if (expected.startsWith("REFUSED")) {
            client.send(request);
            QVERIFY(client.waitForClose());
            QCOMPARE(client.received, refusalText(expected));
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
        // The parser runs here without server or socket, so a row that fails only in this case
        // points to state lost between two reads.
        HttpRequest parsed(maxRequestSize, maxMultiPartSize);
        for (int i = 0; i < request.size(); ++i) {
            // A new device for each byte runs dry after every read. Whatever the parser has of an
            // unfinished line, chunk or delimiter it must keep itself.
            QBuffer piece;
            piece.setData(request.mid(i, 1));
            piece.open(QIODevice::ReadOnly);
            // One call need not consume the byte, hence the loop. It must stop at Complete and
            // Aborted, because some rows carry bytes beyond the end of their request, which a
            // finished parser has no reason to read.
            while (piece.bytesAvailable() > 0 && parsed.state() != HttpRequest::Complete
                   && parsed.state() != HttpRequest::Aborted)
                parsed.readFromSocket(&piece);
        }
        if (expected.startsWith("REFUSED")) {
            QCOMPARE(int(parsed.state()), int(HttpRequest::Aborted));
            QCOMPARE(parsed.refusalStatus(), expected.mid(8).toInt());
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
        // A number parser that skips leading blanks would read " 4" as 4 and decode this.
        QTest::newRow("blank is no hex digit") << QByteArray("% 41") << QByteArray("% 41");
        // The length is given because the literal would otherwise end at its NUL and leave only
        // "a".
        QTest::newRow("NUL byte") << QByteArray("a%00b") << QByteArray("a\0b", 3);
        QTest::newRow("high byte") << QByteArray("%ff") << QByteArray("\xff");
    }

    void percentDecode()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(HttpRequest::percentDecode(in), out);
    }

    // Every uploaded part is written to a file of its own; none may keep a descriptor, or a few
    // such requests at once use up the process's limit.
    void uploadedPartsHoldNoDescriptors()
    {
        DescriptorHandler handler;
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        Reply reply;
        // This request sets the baseline once the connection and its handler are in place, so the
        // difference to the second count comes from the upload alone.
        QVERIFY(httptest::request(client, get("/before"), reply));
        QByteArray body;
        for (int i = 0; i < 3000; ++i) {
            body += "--b\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i)
                    + "\"; filename=\"f.txt\"\r\n\r\nx" + QByteArray::number(i) + "\r\n";
        }
        body += "--b--\r\n";
        QVERIFY(httptest::request(client, multipart("/", "b", body), reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(handler.lastUpload, QByteArray("x2999"));
        QCOMPARE(handler.descriptors.size(), 2);
        // The margin of 2 doesn't depend on the number of parts; keeping one descriptor per part
        // would add 3000.
        QVERIFY2(handler.descriptors.at(1) <= handler.descriptors.at(0) + 2,
                 qPrintable(QString("%1 descriptors while serving the upload, %2 before")
                                .arg(handler.descriptors.at(1))
                                .arg(handler.descriptors.at(0))));
    }

    // A body or part that cannot be stored refuses the request instead of losing data.
    void uploadThatCannotBeStoredIsRefused_data()
    {
        QTest::addColumn<bool>("bodyStored");
        QTest::newRow("body file cannot be made") << false;
        QTest::newRow("part file cannot be made") << true;
    }

    void uploadThatCannotBeStoredIsRefused()
    {
        QFETCH(bool, bodyStored);
        EchoHandler handler;
        Server server(&handler);
        QTemporaryDir temp;
        // Temporary files go where TMPDIR says. A missing folder would make Qt fall back to the
        // root folder; a regular file in its place makes every new temporary file fail.
        const QByteArray oldTemp = qgetenv("TMPDIR");
        // QVERIFY and QCOMPARE return from the function when they fail, so only a scope guard puts
        // TMPDIR back on every way out. Otherwise later cases would be unable to create their
        // temporary files.
        const auto restore = qScopeGuard([&] {
            if (oldTemp.isEmpty())
                qunsetenv("TMPDIR");
            else
                qputenv("TMPDIR", oldTemp);
        });
        const QByteArray missing = QFile::encodeName(temp.filePath("file"));
        QFile notAFolder(temp.filePath("file"));
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        notAFolder.close();
        // With bodyStored the folder is usable at first, so the file for the whole body can be
        // made and only the later part files fail. Without it, the body's file fails already.
        qputenv("TMPDIR", bodyStored ? QFile::encodeName(temp.path()) : missing);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        const QByteArray request = multipart("/", "xyz", kFormBody);
        // Holding back the last byte keeps the request incomplete, which leaves time to change
        // TMPDIR between storing the body and splitting it into parts.
        client.send(request.left(request.size() - 1));
        if (bodyStored) {
            // The body's file may have no name in the folder; its descriptor shows it.
            QVERIFY(client.waitUntil([&] { return holdsFileIn(temp.path()); }));
            // Switched only after the body's file is open. Any earlier, this row would test the
            // same failure as the other one.
            qputenv("TMPDIR", missing);
        }
        client.send(request.right(1));
        QVERIFY(client.waitForClose());
        QCOMPARE(client.received, refusalText(refused(500)));
    }

    // A flood of continuation lines costs work in proportion to its bytes, not to their square.
    void continuationLinesCostLinearWork()
    {
        if (!HeapCounter::available())
            QSKIP("counting heap bytes needs the address sanitizer's allocator hooks");
        EchoHandler handler;
        handler.lookups = {"h:x-a"};
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        Reply reply;
        // The first request pays for the connection's thread and buffers, so that they aren't
        // counted below.
        QVERIFY(httptest::request(client, get("/warm-up"), reply));

        const int lines = 40000;
        // The request is 160026 bytes long: 40000 lines of 4 bytes and 26 bytes around them. Each
        // line adds 2 bytes to the header's value.
        const QByteArray request =
            "GET / HTTP/1.1\r\nX-A: v\r\n" + QByteArray(" x\r\n").repeated(lines) + "\r\n";
        const QByteArray body = "h:x-a=v" + QByteArray(" x").repeated(lines) + "\n";
        const QByteArray expected = "HTTP/1.1 200 OK\r\nContent-Length: "
                                    + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        HeapCounter::start();
        const QByteArray received = client.exchange(request, expected.size(), 60000);
        HeapCounter::stop();
        QCOMPARE(received, expected);
        qInfo("%d continuation lines (%d bytes): %lld heap bytes allocated", lines,
              int(request.size()), HeapCounter::allocated());
        // 64 times the request is about 10 MB. Copying the growing value for each line would take
        // about 2 + 4 + ... + 80000 bytes, roughly 1.6 GB, so the bound tells the two apart with
        // plenty of room.
        QVERIFY(HeapCounter::allocated() < 64 * qint64(request.size()));
    }

    // A request of many tiny header lines is refused before it costs memory far beyond its size.
    void headerFloodIsRefusedInBoundedMemory()
    {
        if (!HeapCounter::available())
            QSKIP("counting heap bytes needs the address sanitizer's allocator hooks");
        EchoHandler handler;
        Server server(&handler);
        Client client;
        QVERIFY(client.connectTo(server.port()));
        Reply reply;
        QVERIFY(httptest::request(client, get("/warm-up"), reply));

        // 300000 lines of 5 bytes make 1500018 bytes with the rest, which is below the default
        // maxRequestSize of 1600000. The refusal must therefore come from the number of header
        // fields, not from the size.
        const QByteArray request =
            "GET / HTTP/1.1\r\n" + QByteArray("a:b\r\n").repeated(300000) + "\r\n";
        client.received.clear();
        HeapCounter::start();
        client.send(request); // the client's own copy counts too
        // The result is kept and checked only after stop(), since a failing QVERIFY would return
        // with the counter still running.
        const bool closed = client.waitForClose(30000);
        HeapCounter::stop();
        QVERIFY(closed);
        QCOMPARE(client.received, refusalText(kRefused));
        qInfo("%d bytes of header lines: heap grew by at most %lld bytes", int(request.size()),
              HeapCounter::peak());
        // The bound comes to 7194340 bytes: twice the request, as the client's copy is included,
        // and 4 MB on top.
        QVERIFY(HeapCounter::peak() < 2 * qint64(request.size()) + 4 * 1024 * 1024);
    }

    void uploadedFilesVanishWithTheRequest()
    {
        // Declared outside the block so that the path outlives the request, whose end must delete
        // the file.
        QString path;
        {
            HttpRequest parsed(1600000, 1000000);
            QBuffer buffer;
            buffer.setData(multipart("/", "xyz", kFormBody));
            buffer.open(QIODevice::ReadOnly);
            while (buffer.bytesAvailable() > 0 && parsed.state() != HttpRequest::Complete)
                parsed.readFromSocket(&buffer);
            // Checked before the name is read, since the pointer is null if the upload wasn't
            // found.
            QVERIFY(parsed.uploadedFile("upload"));
            path = parsed.uploadedFile("upload")->fileName();
            QVERIFY(QFile::exists(path));
        }
        QVERIFY(!QFile::exists(path));
    }
};

// The sockets need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(HttpRequestTest)
#include "tst_httprequest.moc"
