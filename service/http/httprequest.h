#pragma once

#include <QByteArray>
#include <QMap>
#include <QMultiHash>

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

    QByteArray method() const { return m_method; }
    QByteArray path() const; // without query string, percent-decoded
    QByteArray rawPath() const { return m_rawPath; }
    QByteArray version() const { return m_version; }
    QByteArray header(const QByteArray &name) const; // ignores the case of the name
    QByteArray parameter(const QByteArray &name) const;
    QByteArray body() const { return m_body; }

    // The temporary file holding the file uploaded in that multipart field, or none. It is
    // closed; it lives (and stays on disk) as long as the request.
    QTemporaryFile *uploadedFile(const QByteArray &fieldName) const;

    // "+" becomes a blank, "%" followed by two hexadecimal digits becomes that byte; any other
    // "%" stays as it is. Each escape is decoded once.
    static QByteArray percentDecode(const QByteArray &source);

private:
    bool readLine(QIODevice *socket, QByteArray &line);
    void readRequestLine(QIODevice *socket);
    void readHeader(QIODevice *socket);
    void endOfHeaders();
    void readBody(QIODevice *socket);
    void parseMultipartFile();
    void decodeParameters();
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
    QMap<QByteArray, QTemporaryFile *> m_uploadedFiles;
    qint64 m_maxRequestSize;
    qint64 m_maxMultiPartSize;
    qint64 m_countedBytes = 0;
    qint64 m_expectedBodySize = 0;
    qint64 m_multipartBytes = 0; // body bytes taken from the connection into the multipart file
    QByteArray m_currentHeader;
    QByteArray m_lineBuffer;
};

} // namespace Olvanto
