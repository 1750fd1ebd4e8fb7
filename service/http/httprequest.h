#pragma once

#include <QByteArray>
#include <QMap>
#include <QMultiHash>

class QFile;
class QIODevice;
class QTemporaryFile;

namespace Olvanto {

struct HttpListenerSettings;

// One HTTP/1.1 request: the parser that the connection handler feeds with the connection's
// bytes, and the record of the parsed request that request handlers read.
class HttpRequest {
public:
    enum State {
        ReadingRequestLine = 0,
        ReadingHeaders = 1,
        ReadingBody = 2,
        Complete = 3,
        Aborted = 4,
    };

    explicit HttpRequest(const HttpListenerSettings &settings);
    HttpRequest(qint64 maxRequestSize, qint64 maxMultiPartSize);
    virtual ~HttpRequest();

    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // One read step: a line of the request line or headers, or a piece of the body.
    void readFromSocket(QIODevice *socket);
    State state() const { return m_state; }
    // Why an Aborted request was refused, as the status of the refusal: 413 (too large, or a
    // broken request line), 400 (a request whose framing is ambiguous), 501 (a transfer coding
    // other than chunked) or 500 (its body could not be stored).
    int refusalStatus() const { return m_refusalStatus; }
    // Body bytes the request announces once its headers are read: the Content-Length, or
    // the size limit for a chunked body. 0 before the headers end.
    qint64 announcedBodySize() const;

    // Most header fields a request may carry; one more refuses it like too many bytes.
    static constexpr int kMaxHeaderFields = 1000;

    QByteArray method() const { return m_method; }
    QByteArray path() const; // without query string, percent-decoded
    QByteArray rawPath() const { return m_rawPath; }
    QByteArray version() const { return m_version; }
    QByteArray header(const QByteArray &name) const; // ignores the case of the name
    QByteArray parameter(const QByteArray &name) const;
    QByteArray body() const { return m_body; }

    // The temporary file holding the file uploaded in that multipart field, or none. It is
    // closed and holds no descriptor until the caller opens it; it stays on disk as long as the
    // request lives.
    QFile *uploadedFile(const QByteArray &fieldName) const;

    // "+" becomes a blank, "%" followed by two hexadecimal digits becomes that byte; any other
    // "%" stays as it is. Each escape is decoded once.
    static QByteArray percentDecode(const QByteArray &source);

private:
    enum ChunkState { ChunkSize, ChunkData, ChunkDataEnd, ChunkTrailer, ChunksDone };

    bool readLine(QIODevice *socket, QByteArray &line);
    void readRequestLine(QIODevice *socket);
    void readHeader(QIODevice *socket);
    void endOfHeaders();
    bool readFraming();
    void readBody(QIODevice *socket);
    QByteArray readChunked(QIODevice *socket, qint64 maxBytes);
    bool storeMultipart(const QByteArray &data, bool complete);
    bool parseMultipartFile();
    void keepUpload(const QByteArray &fieldName, QTemporaryFile *upload);
    void decodeParameters();
    void refuse(int status, const char *reason);
    qint64 sizeLimit() const;

    State m_state = ReadingRequestLine;
    QByteArray m_method;
    QByteArray m_rawPath;
    QByteArray m_version;
    QMultiHash<QByteArray, QByteArray> m_headers;    // names in lower case
    QMultiHash<QByteArray, QByteArray> m_parameters; // decoded names and values
    QByteArray m_body;
    QByteArray m_boundary;
    QTemporaryFile *m_multipartFile = nullptr;
    QMap<QByteArray, QFile *> m_uploadedFiles; // closed files, removed with the request
    qint64 m_maxRequestSize;
    qint64 m_maxMultiPartSize;
    qint64 m_countedBytes = 0;
    qint64 m_expectedBodySize = 0;
    qint64 m_bodyBytes = 0;      // decoded body bytes taken from the connection
    qint64 m_multipartBytes = 0; // body bytes taken from the connection into the multipart file
    bool m_chunked = false;
    ChunkState m_chunkState = ChunkSize;
    qint64 m_chunkLeft = 0;
    int m_refusalStatus = 0;
    QByteArray m_currentHeader;
    QByteArray m_lineBuffer;
};

} // namespace Olvanto
