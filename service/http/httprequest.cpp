#include "service/http/httprequest.h"

#include "service/http/httplistenersettings.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QTemporaryFile>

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
    qDeleteAll(m_uploadedFiles);
    delete m_multipartFile;
}

qint64 HttpRequest::sizeLimit() const
{
    return m_boundary.isEmpty() ? m_maxRequestSize : m_maxMultiPartSize;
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
    if (m_state != Aborted && m_countedBytes > sizeLimit()) {
        qWarning("HttpRequest: received too many bytes");
        m_state = Aborted;
    }
    if (m_state == Complete)
        decodeParameters();
}

bool HttpRequest::readLine(QIODevice *socket, QByteArray &line)
{
    // One byte beyond the allowance is taken when it is there, so that a request whose line or
    // headers pass the limit is refused at once instead of waiting for a line end.
    qint64 allowance = m_maxRequestSize - m_countedBytes + 1;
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
    if (!m_lineBuffer.endsWith("\r\n"))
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
    qDebug("HttpRequest: from %s: %s", qUtf8Printable(peer), line.constData());
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts.at(2).contains("HTTP")) {
        qWarning("HttpRequest: received broken HTTP request, invalid first line");
        m_state = Aborted;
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
        const QByteArray name = line.left(colon).toLower();
        m_headers.insert(name, line.mid(colon + 1).trimmed());
        m_currentHeader = name;
    } else if (!line.isEmpty()) {
        // A continuation line extends the value that a lookup gives. Nothing reads the earlier
        // value, so it is replaced in place: keeping every longer copy would make a flood of
        // short continuation lines cost memory quadratic in the header size.
        auto it = m_headers.find(m_currentHeader);
        if (it != m_headers.end())
            *it = *it + ' ' + line;
    } else {
        endOfHeaders();
    }
}

void HttpRequest::endOfHeaders()
{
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
            qWarning("HttpRequest: Content-Length out of range");
            m_state = Aborted;
            return;
        }
        if (ok && size < 0) {
            qWarning("HttpRequest: negative Content-Length");
            m_state = Aborted;
            return;
        }
        m_expectedBodySize = ok ? size : 0; // text that is no number announces no body
    }

    if (m_expectedBodySize == 0) {
        m_state = Complete;
    } else if (m_boundary.isEmpty() && m_expectedBodySize > m_maxRequestSize - m_countedBytes) {
        qWarning("HttpRequest: expected body is too large");
        m_state = Aborted;
    } else if (!m_boundary.isEmpty() && m_expectedBodySize > m_maxMultiPartSize) {
        qWarning("HttpRequest: expected multipart body is too large");
        m_state = Aborted;
    } else {
        m_state = ReadingBody;
    }
}

void HttpRequest::readBody(QIODevice *socket)
{
    if (m_boundary.isEmpty()) {
        const qint64 want = qMin(m_expectedBodySize - m_body.size(), socket->bytesAvailable());
        if (want > 0) {
            const QByteArray data = socket->read(want);
            m_countedBytes += data.size();
            m_body.append(data);
        }
        if (m_body.size() >= m_expectedBodySize)
            m_state = Complete;
        return;
    }

    if (!m_multipartFile)
        m_multipartFile = new QTemporaryFile;
    if (!m_multipartFile->isOpen() && !m_multipartFile->open()) {
        qCritical("HttpRequest: cannot create temp file for multipart body, %s",
                  qUtf8Printable(m_multipartFile->errorString()));
        m_state = Aborted;
        return;
    }
    const qint64 want = qMin(qMin(m_expectedBodySize - m_multipartBytes, kMultipartReadPiece),
                             socket->bytesAvailable());
    if (want > 0) {
        const QByteArray data = socket->read(want);
        m_multipartBytes += data.size();
        m_multipartFile->write(data);
    }
    if (m_multipartBytes >= m_maxMultiPartSize) {
        qWarning("HttpRequest: received too many multipart bytes");
        m_state = Aborted;
    } else if (m_multipartBytes >= m_expectedBodySize) {
        m_multipartFile->flush();
        if (m_multipartFile->error() != QFileDevice::NoError)
            qCritical("HttpRequest: Error writing temp file for multipart body");
        parseMultipartFile();
        m_multipartFile->close();
        m_state = Complete;
    }
}

void HttpRequest::parseMultipartFile()
{
    qDebug("HttpRequest: parsing multipart temp file");
    QTemporaryFile &file = *m_multipartFile;
    if (!file.seek(0)) {
        qCritical("HttpRequest: cannot read temp file, %s", qUtf8Printable(file.errorString()));
        return;
    }
    const QByteArray delimiter = "--" + m_boundary;
    const QByteArray closing = m_boundary + "--";
    auto readable = [&file] { return !file.atEnd() && file.error() == QFileDevice::NoError; };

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
        QTemporaryFile *upload = nullptr;
        bool uploadFailed = false;
        while (readable()) {
            const QByteArray line = file.readLine(kMultipartLinePiece);
            if (line.startsWith(delimiter)) {
                // The line end in front of the delimiter belongs to the delimiter.
                if (isField) {
                    fieldValue.chop(2);
                    m_parameters.insert(fieldName, fieldValue);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(),
                           fieldValue.constData());
                } else if (isFile && upload) {
                    if (upload->size() >= 2)
                        upload->resize(upload->size() - 2);
                    upload->flush();
                    upload->seek(0);
                    m_parameters.insert(fieldName, fileName);
                    qDebug("HttpRequest: set parameter %s=%s", fieldName.constData(),
                           fileName.constData());
                    qDebug("HttpRequest: uploaded file size is %lli", upload->size());
                    // Kept closed, so that a body of many small file parts cannot use up the
                    // process's file descriptors; the file stays on disk with the request.
                    upload->close();
                    delete m_uploadedFiles.value(fieldName);
                    m_uploadedFiles.insert(fieldName, upload);
                    upload = nullptr;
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
            } else if (isFile && !uploadFailed) {
                if (!upload) {
                    upload = new QTemporaryFile;
                    if (!upload->open()) {
                        qCritical("HttpRequest: error writing temp file, %s",
                                  qUtf8Printable(upload->errorString()));
                        uploadFailed = true;
                        continue;
                    }
                }
                if (upload->write(line) != line.size()) {
                    qCritical("HttpRequest: error writing temp file, %s",
                              qUtf8Printable(upload->errorString()));
                    uploadFailed = true;
                }
            }
        }
        delete upload; // a part cut off by the end of the body keeps no file
    }
    if (file.error() != QFileDevice::NoError)
        qCritical("HttpRequest: cannot read temp file, %s", qUtf8Printable(file.errorString()));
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

QTemporaryFile *HttpRequest::uploadedFile(const QByteArray &fieldName) const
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
