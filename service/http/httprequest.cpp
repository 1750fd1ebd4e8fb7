#include "service/http/httprequest.h"

#include "platform/logsetup.h"
#include "service/http/httplistenersettings.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QTemporaryFile>

#include <memory>

namespace Olvanto {

namespace {

// Lines of a stored multipart body are read in pieces of at most this many bytes.
constexpr qint64 kMultipartLinePiece = 65535;
// A multipart body goes from the connection to its file in pieces of at most this many bytes.
constexpr qint64 kMultipartReadPiece = 65536;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDecimalNumber(const QByteArray &text)
{
    int i = 0;
    if (!text.isEmpty() && (text.at(0) == '-' || text.at(0) == '+'))
        i = 1;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text.at(i) < '0' || text.at(i) > '9')
            return false;
    }
    return true;
}

// The text between mark and the next double quote, when both are found in that order.
QByteArray quotedAfter(const QByteArray &line, const char *mark)
{
    const QByteArray m(mark);
    const int start = line.indexOf(m);
    if (start < 0)
        return QByteArray();
    const int from = start + m.size();
    const int end = line.indexOf('"', from);
    if (end < 0)
        return QByteArray();
    return line.mid(from, end - from);
}

} // namespace

HttpRequest::HttpRequest(const HttpListenerSettings &settings)
    : HttpRequest(settings.maxRequestSize, settings.maxMultiPartSize)
{
}

HttpRequest::HttpRequest(qint64 maxRequestSize, qint64 maxMultiPartSize)
    : m_maxRequestSize(maxRequestSize), m_maxMultiPartSize(maxMultiPartSize)
{
}

HttpRequest::~HttpRequest()
{
    for (QFile *file : qAsConst(m_uploadedFiles)) {
        file->remove();
        delete file;
    }
    delete m_multipartFile;
}

qint64 HttpRequest::sizeLimit() const
{
    return m_boundary.isEmpty() ? m_maxRequestSize : m_maxMultiPartSize;
}

qint64 HttpRequest::announcedBodySize() const
{
    return m_chunked ? sizeLimit() : m_expectedBodySize;
}

void HttpRequest::refuse(int status, const char *reason)
{
    if (status == 500)
        qCritical("HttpRequest: %s", reason);
    else
        qWarning("HttpRequest: %s", reason);
    m_refusalStatus = status;
    m_state = Aborted;
}

void HttpRequest::readFromSocket(QIODevice *socket)
{
    switch (m_state) {
    case ReadingRequestLine:
        readRequestLine(socket);
        break;
    case ReadingHeaders:
        readHeader(socket);
        break;
    case ReadingBody:
        readBody(socket);
        break;
    case Complete:
    case Aborted:
        return;
    }
    if (m_state != Aborted && m_countedBytes > sizeLimit())
        refuse(413, "received too many bytes");
    if (m_state == Complete)
        decodeParameters();
}

bool HttpRequest::readLine(QIODevice *socket, QByteArray &line)
{
    // One byte beyond the allowance is taken when it is there, so that a request whose line or
    // headers pass the limit is refused at once instead of waiting for a line end.
    qint64 allowance = sizeLimit() - m_countedBytes + 1;
    char buffer[4096];
    while (allowance > 0 && socket->bytesAvailable() > 0) {
        const qint64 room = qMin<qint64>(allowance, qint64(sizeof(buffer)) - 1);
        const qint64 n = socket->readLine(buffer, room + 1);
        if (n <= 0)
            break;
        m_countedBytes += n;
        allowance -= n;
        m_lineBuffer.append(buffer, int(n));
        if (buffer[n - 1] == '\n')
            break;
    }
    // A lone LF ends a line too, as it does for hand-typed requests; the trim below drops the
    // CR of a proper line end.
    if (!m_lineBuffer.endsWith('\n'))
        return false;
    line = m_lineBuffer.trimmed();
    m_lineBuffer.clear();
    return true;
}

void HttpRequest::readRequestLine(QIODevice *socket)
{
    QByteArray line;
    if (!readLine(socket, line) || line.isEmpty())
        return;
    QString peer;
    if (auto tcp = qobject_cast<QAbstractSocket *>(socket))
        peer = tcp->peerAddress().toString();
    qDebug("HttpRequest: from %s: %s", qUtf8Printable(peer), qUtf8Printable(requestLineForLog(line)));
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts.at(2).contains("HTTP")) {
        refuse(413, "received broken HTTP request, invalid first line");
        return;
    }
    m_method = parts.at(0).trimmed();
    m_rawPath = parts.at(1);
    m_version = parts.at(2);
    m_state = ReadingHeaders;
}

void HttpRequest::readHeader(QIODevice *socket)
{
    QByteArray line;
    if (!readLine(socket, line))
        return;
    const int colon = line.indexOf(':');
    if (colon > 0) {
        // "Content-Length : 5" would otherwise be a header of another name, and the body the
        // start of the next request.
        if (line.at(colon - 1) == ' ' || line.at(colon - 1) == '\t') {
            refuse(400, "white space between a header name and its colon");
            return;
        }
        // Each field costs far more memory than its bytes; a flood of tiny lines is bounded here.
        if (m_headers.size() >= kMaxHeaderFields) {
            refuse(413, "received too many header fields");
            return;
        }
        const QByteArray name = line.left(colon).toLower();
        m_headers.insert(name, line.mid(colon + 1).trimmed());
        m_currentHeader = name;
    } else if (!line.isEmpty()) {
        // A continuation line extends the value that a lookup gives. Nothing reads the earlier
        // value, so it grows in place: a copy per line would make a flood of short continuation
        // lines cost time and memory quadratic in the header size.
        auto it = m_headers.find(m_currentHeader);
        if (it != m_headers.end())
            it->append(' ').append(line);
    } else {
        endOfHeaders();
    }
}

// Content-Length and Transfer-Encoding decide where the body ends; a request that two parties
// could frame differently is refused, so that no request hides in another's body.
bool HttpRequest::readFraming()
{
    const QList<QByteArray> lengths = m_headers.values("content-length");
    for (const QByteArray &length : lengths) {
        if (length != lengths.first()) {
            refuse(400, "conflicting Content-Length headers");
            return false;
        }
    }
    const QList<QByteArray> codings = m_headers.values("transfer-encoding");
    if (codings.isEmpty())
        return true;
    if (!lengths.isEmpty()) {
        refuse(400, "both Content-Length and Transfer-Encoding");
        return false;
    }
    if (codings.size() != 1 || qstricmp(codings.first().constData(), "chunked") != 0) {
        refuse(501, "unsupported Transfer-Encoding");
        return false;
    }
    m_chunked = true;
    return true;
}

void HttpRequest::endOfHeaders()
{
    if (!readFraming())
        return;

    const QByteArray contentType = header("content-type");
    if (contentType.startsWith("multipart/form-data")) {
        const int at = contentType.indexOf("boundary=");
        if (at >= 0) {
            m_boundary = contentType.mid(at + 9);
            if (m_boundary.size() >= 2 && m_boundary.startsWith('"') && m_boundary.endsWith('"'))
                m_boundary = m_boundary.mid(1, m_boundary.size() - 2);
        }
    }

    const QByteArray length = header("content-length");
    if (!length.isEmpty()) {
        bool ok = false;
        qint64 size = length.toLongLong(&ok, 10);
        if (!ok && isDecimalNumber(length)) {
            refuse(413, "Content-Length out of range");
            return;
        }
        if (ok && size < 0) {
            refuse(413, "negative Content-Length");
            return;
        }
        m_expectedBodySize = ok ? size : 0; // text that is no number announces no body
    }

    if (m_chunked) {
        m_state = ReadingBody;
    } else if (m_expectedBodySize == 0) {
        m_state = Complete;
    } else if (m_boundary.isEmpty() && m_expectedBodySize > m_maxRequestSize - m_countedBytes) {
        refuse(413, "expected body is too large");
    } else if (!m_boundary.isEmpty() && m_expectedBodySize > m_maxMultiPartSize) {
        refuse(413, "expected multipart body is too large");
    } else {
        m_state = ReadingBody;
    }
}

void HttpRequest::readBody(QIODevice *socket)
{
    const bool multipart = !m_boundary.isEmpty();
    // A multipart body goes to its file in pieces; a plain one is bounded by the size check.
    const qint64 piece = multipart ? kMultipartReadPiece : socket->bytesAvailable();
    QByteArray data;
    bool complete = false;
    if (m_chunked) {
        data = readChunked(socket, piece);
        if (m_state == Aborted)
            return;
        complete = m_chunkState == ChunksDone;
    } else {
        const qint64 want = qMin(qMin(m_expectedBodySize - m_bodyBytes, piece),
                                 socket->bytesAvailable());
        if (want > 0)
            data = socket->read(want);
        complete = m_bodyBytes + data.size() >= m_expectedBodySize;
    }
    m_bodyBytes += data.size();

    if (!multipart) {
        m_countedBytes += data.size();
        m_body.append(data);
        if (complete)
            m_state = Complete;
        return;
    }
    if (storeMultipart(data, complete) && complete)
        m_state = Complete;
}

// One step of a chunked body: a size line, a piece of chunk data, the line end after the data,
// or a trailer line. Returns the data taken, at most maxBytes.
QByteArray HttpRequest::readChunked(QIODevice *socket, qint64 maxBytes)
{
    QByteArray line;
    switch (m_chunkState) {
    case ChunkSize: {
        if (!readLine(socket, line))
            return QByteArray();
        const int extension = line.indexOf(';');
        const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
        bool ok = !digits.isEmpty() && digits.size() <= 15;
        for (char c : digits)
            ok = ok && hexValue(c) >= 0;
        if (!ok) {
            refuse(400, "broken chunk size");
            return QByteArray();
        }
        m_chunkLeft = digits.toLongLong(nullptr, 16);
        // Refused as soon as it is announced, as an announced Content-Length is.
        const bool tooLarge = m_boundary.isEmpty()
                                  ? m_chunkLeft > m_maxRequestSize - m_countedBytes
                                  : m_chunkLeft >= m_maxMultiPartSize - m_multipartBytes;
        if (tooLarge) {
            refuse(413, "chunked body is too large");
            return QByteArray();
        }
        m_chunkState = m_chunkLeft == 0 ? ChunkTrailer : ChunkData;
        return QByteArray();
    }
    case ChunkData: {
        const QByteArray data =
            socket->read(qMin(qMin(m_chunkLeft, maxBytes), socket->bytesAvailable()));
        m_chunkLeft -= data.size();
        if (m_chunkLeft == 0)
            m_chunkState = ChunkDataEnd;
        return data;
    }
    case ChunkDataEnd:
        if (!readLine(socket, line))
            return QByteArray();
        if (!line.isEmpty())
            refuse(400, "chunk data longer than its size");
        m_chunkState = ChunkSize;
        return QByteArray();
    case ChunkTrailer:
        // Trailer fields are read (and counted) but not kept; nothing here needs them.
        if (readLine(socket, line) && line.isEmpty())
            m_chunkState = ChunksDone;
        return QByteArray();
    case ChunksDone:
        break;
    }
    return QByteArray();
}

// Appends body bytes to the multipart file and parses it once complete. Every failure to store
// the body refuses the request: a part that went missing must not be answered as served.
bool HttpRequest::storeMultipart(const QByteArray &data, bool complete)
{
    if (!m_multipartFile)
        m_multipartFile = new QTemporaryFile;
    if (!m_multipartFile->isOpen() && !m_multipartFile->open()) {
        qCritical("HttpRequest: cannot create temp file for multipart body, %s",
                  qUtf8Printable(m_multipartFile->errorString()));
        refuse(500, "cannot store the multipart body");
        return false;
    }
    if (!data.isEmpty() && m_multipartFile->write(data) != data.size()) {
        qCritical("HttpRequest: Error writing temp file for multipart body");
        refuse(500, "cannot store the multipart body");
        return false;
    }
    m_multipartBytes += data.size();
    if (m_multipartBytes >= m_maxMultiPartSize) {
        refuse(413, "received too many multipart bytes");
        return false;
    }
    if (!complete)
        return true;
    if (!m_multipartFile->flush() || m_multipartFile->error() != QFileDevice::NoError) {
        qCritical("HttpRequest: Error writing temp file for multipart body");
        refuse(500, "cannot store the multipart body");
        return false;
    }
    const bool parsed = parseMultipartFile();
    // The body is no longer needed once its parts are stored; its descriptor and disk space go
    // now rather than when the request is deleted.
    delete m_multipartFile;
    m_multipartFile = nullptr;
    return parsed;
}

void HttpRequest::keepUpload(const QByteArray &fieldName, QTemporaryFile *upload)
{
    // A QTemporaryFile keeps its descriptor open after close(); only deleting it closes the
    // descriptor. The file itself stays and is removed with the request.
    upload->setAutoRemove(false);
    const QString path = upload->fileName();
    delete upload;
    if (QFile *previous = m_uploadedFiles.take(fieldName)) {
        previous->remove();
        delete previous;
    }
    m_uploadedFiles.insert(fieldName, new QFile(path));
}

bool HttpRequest::parseMultipartFile()
{
    qDebug("HttpRequest: parsing multipart temp file");
    QTemporaryFile &file = *m_multipartFile;
    if (!file.seek(0)) {
        qCritical("HttpRequest: cannot read temp file, %s", qUtf8Printable(file.errorString()));
        refuse(500, "cannot read the multipart body");
        return false;
    }
    const QByteArray delimiter = "--" + m_boundary;
    const QByteArray closing = m_boundary + "--";
    auto readable = [&file] { return !file.atEnd() && file.error() == QFileDevice::NoError; };
    // The part being received; at most one upload file is open at any time.
    std::unique_ptr<QTemporaryFile> upload;
    auto failUpload = [&] {
        qCritical("HttpRequest: error writing temp file, %s",
                  qUtf8Printable(upload->errorString()));
        refuse(500, "cannot store an uploaded file");
        return false;
    };

    bool finished = false;
    while (!finished && readable()) {
        QByteArray fieldName;
        QByteArray fileName;
        while (readable()) {
            const QByteArray line = file.readLine(kMultipartLinePiece).trimmed();
            if (line.isEmpty())
                break;
            if (!line.startsWith("Content-Disposition:"))
                continue;
            if (line.contains("form-data")) {
                fieldName = quotedAfter(line, " name=\"");
                fileName = quotedAfter(line, " filename=\"");
            } else {
                qDebug("HttpRequest: ignoring unsupported content part %s", line.constData());
            }
        }

        const bool isField = !fieldName.isEmpty() && fileName.isEmpty();
        const bool isFile = !fieldName.isEmpty() && !fileName.isEmpty();
        QByteArray fieldValue;
        upload.reset();
        while (readable()) {
            const QByteArray line = file.readLine(kMultipartLinePiece);
            if (line.startsWith(delimiter)) {
                // The line end in front of the delimiter belongs to the delimiter.
                if (isField) {
                    fieldValue.chop(2);
                    m_parameters.insert(fieldName, fieldValue);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(),
                           qUtf8Printable(isSecretName(QString::fromUtf8(fieldName)) ? maskSecret(QStringLiteral("x"))
                                                                                      : clientMessage(fieldValue)));
                } else if (isFile && upload) {
                    if (upload->size() >= 2 && !upload->resize(upload->size() - 2))
                        return failUpload();
                    if (!upload->flush())
                        return failUpload();
                    m_parameters.insert(fieldName, fileName);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(),
                           qUtf8Printable(personal(fileName)));
                    qDebug("HttpRequest: uploaded file size is %lli", upload->size());
                    keepUpload(fieldName, upload.release());
                } else if (isFile) {
                    qWarning("HttpRequest: format error, unexpected end of file data");
                }
                if (line.contains(closing))
                    finished = true;
                break;
            }
            if (isField) {
                m_countedBytes += line.size();
                fieldValue.append(line);
            } else if (isFile) {
                if (!upload) {
                    upload.reset(new QTemporaryFile);
                    if (!upload->open())
                        return failUpload();
                }
                if (upload->write(line) != line.size())
                    return failUpload();
            }
        }
    }
    upload.reset(); // a part cut off by the end of the body keeps no file
    if (file.error() != QFileDevice::NoError) {
        qCritical("HttpRequest: cannot read temp file, %s", qUtf8Printable(file.errorString()));
        refuse(500, "cannot read the multipart body");
        return false;
    }
    return true;
}

void HttpRequest::decodeParameters()
{
    QByteArray raw;
    const int question = m_rawPath.indexOf('?');
    if (question >= 0) {
        raw = m_rawPath.mid(question + 1);
        m_rawPath = m_rawPath.left(question);
    }
    const QByteArray contentType = header("content-type");
    if (!m_body.isEmpty()
        && (contentType.isEmpty() || contentType.startsWith("application/x-www-form-urlencoded"))) {
        if (!raw.isEmpty())
            raw += '&';
        raw += m_body;
    }
    const QList<QByteArray> parts = raw.split('&');
    for (const QByteArray &part : parts) {
        const int equals = part.indexOf('=');
        if (equals >= 0) {
            m_parameters.insert(percentDecode(part.left(equals).trimmed()),
                                percentDecode(part.mid(equals + 1).trimmed()));
        } else if (!part.isEmpty()) {
            m_parameters.insert(percentDecode(part.trimmed()), QByteArray());
        }
    }
}

QByteArray HttpRequest::path() const
{
    return percentDecode(m_rawPath);
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    return m_headers.value(name.toLower());
}

QByteArray HttpRequest::parameter(const QByteArray &name) const
{
    return m_parameters.value(name);
}

QFile *HttpRequest::uploadedFile(const QByteArray &fieldName) const
{
    return m_uploadedFiles.value(fieldName);
}

QByteArray HttpRequest::percentDecode(const QByteArray &source)
{
    QByteArray out;
    out.reserve(source.size());
    const int size = source.size();
    for (int i = 0; i < size; ++i) {
        const char c = source.at(i);
        if (c == '+') {
            out.append(' ');
        } else if (c == '%' && i + 2 < size && hexValue(source.at(i + 1)) >= 0
                   && hexValue(source.at(i + 2)) >= 0) {
            out.append(char(hexValue(source.at(i + 1)) * 16 + hexValue(source.at(i + 2))));
            i += 2;
        } else {
            out.append(c);
        }
    }
    return out;
}

} // namespace Olvanto
