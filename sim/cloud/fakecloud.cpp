#include "fakecloud.h"

#include "service/http/httplistener.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/httprequesthandler.h"

#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

namespace cloudsim {

namespace {

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void put(QJsonObject &o, const QString &key, const QJsonValue &v)
{
    if (!v.isUndefined())
        o.insert(key, v);
}

quint8 xorOf(const QByteArray &bytes, int from)
{
    quint8 x = 0;
    for (int i = from; i < bytes.size(); ++i)
        x ^= quint8(bytes.at(i));
    return x;
}

QByteArray be16(int n)
{
    QByteArray b;
    b.append(char((n >> 8) & 0xFF));
    b.append(char(n & 0xFF));
    return b;
}

// A SAM frame's data, or nothing when the bytes are no complete frame.
bool frameData(const QByteArray &frame, bool *module, QByteArray *data)
{
    if (frame.size() < 8)
        return false;
    const QByteArray pre = frame.left(5);
    if (pre == QByteArray::fromHex("aaaaaa9669"))
        *module = true;
    else if (pre == QByteArray::fromHex("aaaaaa5aa5"))
        *module = false;
    else
        return false;
    const int length = (quint8(frame.at(5)) << 8) | quint8(frame.at(6));
    if (length < 1 || 7 + length > frame.size())
        return false;
    *data = frame.mid(7, length - 1);
    return true;
}

} // namespace

struct FakeCloud::Cache {
    QMutex lock;
    QMap<QString, QJsonObject> cards;
    int queries = 0;
    QJsonObject lastQuery;
};

namespace {

class CacheHandler : public Olvanto::HttpRequestHandler {
public:
    explicit CacheHandler(std::shared_ptr<FakeCloud::Cache> cache) : m_cache(std::move(cache)) {}

    void service(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply) override
    {
        if (request.path() != "/queryIdCard" || request.method() != "POST") {
            reply.setStatus(404, "not found");
            reply.write("{}", true);
            return;
        }
        const QJsonObject query = QJsonDocument::fromJson(request.body()).object();
        QJsonObject answer;
        {
            QMutexLocker lock(&m_cache->lock);
            ++m_cache->queries;
            m_cache->lastQuery = query;
            const QString id = query.value(QStringLiteral("phy_id")).toString();
            const auto it = m_cache->cards.constFind(id);
            answer.insert(QStringLiteral("success"), it != m_cache->cards.constEnd());
            if (it != m_cache->cards.constEnd())
                answer.insert(QStringLiteral("data"), it.value());
        }
        reply.setHeader("Content-Type", "application/json");
        reply.write(QJsonDocument(answer).toJson(QJsonDocument::Compact), true);
    }

private:
    std::shared_ptr<FakeCloud::Cache> m_cache;
};

} // namespace

FakeCloud::FakeCloud(QObject *parent) : QObject(parent), m_cache(std::make_shared<Cache>()) {}

FakeCloud::~FakeCloud()
{
    m_cacheListener.reset();
    for (QWebSocket *s : qAsConst(m_sockets)) {
        s->disconnect(this);
        s->abort();
        delete s;
    }
}

bool FakeCloud::listen(quint16 port, const QSslConfiguration *tls)
{
    m_tls = tls != nullptr;
    m_server = new QWebSocketServer(QStringLiteral("fake cloud"),
                                    m_tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (tls)
        m_server->setSslConfiguration(*tls);
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeCloud::onNewConnection);
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 FakeCloud::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString FakeCloud::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2/").arg(m_tls ? QStringLiteral("wss") : QStringLiteral("ws")).arg(port());
}

void FakeCloud::setCard(const QByteArray &text, const QByteArray &photo)
{
    m_text = text;
    m_photo = photo;
}

bool FakeCloud::loadCard(const QString &dir)
{
    QFile text(dir + QStringLiteral("/text.bin"));
    QFile photo(dir + QStringLiteral("/photo.bin"));
    if (!text.open(QIODevice::ReadOnly) || !photo.open(QIODevice::ReadOnly))
        return false;
    setCard(text.readAll(), photo.readAll());
    return true;
}

void FakeCloud::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        ++m_accepted;
        m_sockets << socket;
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { onText(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_lastCloseCode = int(socket->closeCode());
            m_sockets.removeAll(socket);
            socket->deleteLater();
        });
    }
}

int FakeCloud::openConnections() const
{
    return m_sockets.size();
}

void FakeCloud::sendRaw(const QString &text)
{
    for (QWebSocket *s : qAsConst(m_sockets))
        s->sendTextMessage(text);
}

QStringList FakeCloud::receivedKinds() const
{
    QStringList out;
    for (const QJsonObject &o : receivedObjects()) {
        const QString cmd = o.value(QStringLiteral("cmd")).toString();
        if (cmd == QLatin1String("SEND_MESSAGE"))
            out << cmd + QLatin1Char('/') + o.value(QStringLiteral("msg")).toObject().value(QStringLiteral("type")).toString();
        else
            out << cmd;
    }
    return out;
}

QList<QJsonObject> FakeCloud::receivedObjects() const
{
    QList<QJsonObject> out;
    for (const QString &t : m_received)
        out << QJsonDocument::fromJson(t.toUtf8()).object();
    return out;
}

void FakeCloud::clearHistory()
{
    m_received.clear();
}

void FakeCloud::answer(QWebSocket *socket, const QJsonObject &message)
{
    const QString text = compact(message);
    if (m_split == Split::None) {
        socket->sendTextMessage(text);
        return;
    }
    int cut = -1;
    if (m_split == Split::InsideString) {
        // Inside the value of "cmd": the first part ends in an unterminated string.
        const int at = text.indexOf(QStringLiteral("\"cmd\":\""));
        cut = at < 0 ? text.size() / 2 : at + 9;
    } else {
        // Right after a member's comma: the first part ends where a member name is expected.
        const int at = text.indexOf(QLatin1Char(','));
        cut = at < 0 ? text.size() / 2 : at + 1;
    }
    socket->sendTextMessage(text.left(cut));
    socket->sendTextMessage(text.mid(cut));
}

void FakeCloud::onText(QWebSocket *socket, const QString &text)
{
    m_received << text;
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    if (!m_silentOn.isEmpty() && cmd == m_silentOn)
        return;
    if (cmd == QLatin1String("SEND_LOGIN")) {
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_LOGIN"));
        put(a, QStringLiteral("resultCode"), m_loginResult);
        a.insert(QStringLiteral("serverName"), QStringLiteral("fake cloud"));
        a.insert(QStringLiteral("sessionToken"), m_sessionToken);
        answer(socket, a);
    } else if (cmd == QLatin1String("SEND_GETSAMVSERVER")) {
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_GETSAMVSERVER"));
        put(a, QStringLiteral("resultCode"), m_serverResult);
        a.insert(QStringLiteral("deviceMac"), QStringLiteral("00:11:22:33:44:55"));
        a.insert(QStringLiteral("deviceToken"), m_deviceToken);
        answer(socket, a);
    } else if (cmd == QLatin1String("SEND_MESSAGE")) {
        onEnvelope(socket, o);
    } else {
        onSeparateSam(socket, o);
    }
}

// The separate-SAM vocabulary: the remote SAM drives the card dialogue through READ_MSG.
void FakeCloud::onSeparateSam(QWebSocket *socket, const QJsonObject &o)
{
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    auto readMsg = [&](const QByteArray &frameBytes) {
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("READ_MSG"));
        a.insert(QStringLiteral("data"), QString::fromLatin1(frameBytes.toBase64()));
        answer(socket, a);
    };
    if (cmd == QLatin1String("BIND_SAM")) {
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("BIND_SAM"));
        put(a, QStringLiteral("resultCode"), m_bindResult);
        a.insert(QStringLiteral("clientToken"), m_sessionToken);
        a.insert(QStringLiteral("terminalToken"), m_deviceToken);
        put(a, QStringLiteral("samvID"), m_samvId);
        answer(socket, a);
    } else if (cmd == QLatin1String("READ_CARD")) {
        bool module = false;
        QByteArray data;
        if (frameData(QByteArray::fromBase64(o.value(QStringLiteral("data")).toString().toLatin1()), &module, &data))
            m_readFp = data.startsWith(QByteArray("\x30\x10", 2));
        m_separateStage = 1;
        m_separateFrames = 0;
        readMsg(frame(QByteArray::fromHex("1d00000000000801" "08"), false));
    } else if (cmd == QLatin1String("READ_MSG") && o.contains(QStringLiteral("data"))) {
        // The reader's frame, wrapped in the encrypting reader's 0xBB frame (4 header bytes).
        const QByteArray bb = QByteArray::fromBase64(o.value(QStringLiteral("data")).toString().toLatin1());
        bool module = false;
        QByteArray data;
        if (bb.size() < 5 || !frameData(bb.mid(4, bb.size() - 5), &module, &data))
            return;
        if (m_separateStage == 1 && data.startsWith(QByteArray("\x08\x00", 2))) {
            m_separateStage = 2;
            readMsg(frame(QByteArray::fromHex("00a40000026002"), false));
        } else if (m_separateStage == 2 && ++m_separateFrames == 2) {
            m_separateStage = 0;
            QJsonObject a;
            a.insert(QStringLiteral("cmd"), QStringLiteral("READ_RESULT"));
            put(a, QStringLiteral("resultCode"), m_readResult);
            a.insert(QStringLiteral("data"), QString::fromLatin1(frame(cardAnswer(), true).toBase64()));
            if (!m_parsed.isEmpty())
                a.insert(QStringLiteral("parsed"), m_parsed);
            answer(socket, a);
        }
    }
}

void FakeCloud::onEnvelope(QWebSocket *socket, const QJsonObject &envelope)
{
    const QJsonObject inner = envelope.value(QStringLiteral("msg")).toObject();
    if (!m_silentOn.isEmpty() && inner.value(QStringLiteral("type")).toString() == m_silentOn)
        return;
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("RESP_MESSAGE"));
    if (envelope.value(QStringLiteral("from")).toString() != m_sessionToken
        || envelope.value(QStringLiteral("to")).toString() != m_deviceToken) {
        reply.insert(QStringLiteral("resultCode"), 103);
        answer(socket, reply);
        return;
    }
    if (!m_messageResult.isUndefined()) {
        reply.insert(QStringLiteral("resultCode"), m_messageResult);
        answer(socket, reply);
        return;
    }
    answerInner(socket, inner);
}

void FakeCloud::answerInner(QWebSocket *socket, const QJsonObject &inner)
{
    const QString type = inner.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("BINDSAMV")) {
        QJsonObject msg;
        msg.insert(QStringLiteral("type"), QStringLiteral("BINDSAMV"));
        put(msg, QStringLiteral("result"), m_bindResult);
        put(msg, QStringLiteral("samvID"), m_samvId);
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("SEND_MESSAGE"));
        a.insert(QStringLiteral("msg"), msg);
        a.insert(QStringLiteral("resultCode"), 0);
        answer(socket, a);
        return;
    }
    if (type == QLatin1String("QORDEP")) {
        bool module = false;
        QByteArray data;
        if (!frameData(QByteArray::fromBase64(inner.value(QStringLiteral("data")).toString().toLatin1()), &module, &data))
            return;
        if (module) {
            // The read command.
            m_readFp = data.startsWith(QByteArray("\x30\x10", 2));
            if (m_relay == Relay::Short) {
                sendCard(socket);
            } else if (m_relay == Relay::ReadResult) {
                QJsonObject a;
                a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_READRESULT"));
                put(a, QStringLiteral("resultCode"), m_readResult);
                if (!m_parsed.isEmpty())
                    a.insert(QStringLiteral("parsed"), m_parsed);
                a.insert(QStringLiteral("uuid"), QStringLiteral("read-0001"));
                answer(socket, a);
            } else {
                sendFrame(socket, frame(QByteArray::fromHex("00520af0010203040506"), false));
            }
        } else {
            // The reader's answer to the first key frame.
            sendFrame(socket, frame(QByteArray::fromHex("00520af0a1a2a3a4a5a6a7a8"), false));
        }
        return;
    }
    if (type == QLatin1String("PREREAD")) {
        bool ended = false;
        for (auto it = inner.constBegin(); it != inner.constEnd(); ++it) {
            bool isStep = false;
            const int step = it.key().toInt(&isStep);
            if (!isStep)
                continue;
            bool module = false;
            QByteArray data;
            const bool decoded = frameData(QByteArray::fromBase64(it.value().toString().toLatin1()), &module, &data);
            if (step >= 31 || (step >= 7 && decoded && data.startsWith(QByteArray(6, '\0'))))
                ended = true;
        }
        if (ended)
            sendCard(socket);
    }
}

QByteArray FakeCloud::frame(const QByteArray &data, bool module)
{
    QByteArray f = QByteArray::fromHex(module ? "aaaaaa9669" : "aaaaaa5aa5");
    f += be16(data.size() + 1);
    f += data;
    f.append(char(xorOf(f, 5)));
    return f;
}

void FakeCloud::sendFrame(QWebSocket *socket, const QByteArray &f)
{
    QJsonObject msg;
    msg.insert(QStringLiteral("data"), QString::fromLatin1(f.toBase64()));
    msg.insert(QStringLiteral("type"), QStringLiteral("QORDEP"));
    if (!m_parsed.isEmpty() && f.startsWith(QByteArray::fromHex("aaaaaa9669")))
        msg.insert(QStringLiteral("parsed"), m_parsed);
    QJsonObject a;
    a.insert(QStringLiteral("cmd"), QStringLiteral("SEND_MESSAGE"));
    a.insert(QStringLiteral("msg"), msg);
    a.insert(QStringLiteral("resultCode"), 0);
    answer(socket, a);
}

QByteArray FakeCloud::cardAnswer() const
{
    QByteArray data("\x00\x00", 2);
    data.append(char(m_readStatus));
    if (m_readStatus != 0x90)
        return data;
    data += be16(m_text.size());
    data += be16(m_photo.size());
    if (m_readFp)
        data += be16(0);
    data += m_text;
    data += m_photo;
    return data;
}

void FakeCloud::sendCard(QWebSocket *socket)
{
    sendFrame(socket, frame(cardAnswer(), true));
}

// --- the card cache -----------------------------------------------------------------------------

bool FakeCloud::listenCache(quint16 port, const QString &keyFile, const QString &certFile)
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    const QString file = m_cacheDir->filePath(QStringLiteral("cache.ini"));
    {
        QSettings w(file, QSettings::IniFormat);
        w.beginGroup(QStringLiteral("cache"));
        w.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        w.setValue(QStringLiteral("port"), port);
        if (!keyFile.isEmpty()) {
            w.setValue(QStringLiteral("sslKeyFile"), keyFile);
            w.setValue(QStringLiteral("sslCertFile"), certFile);
        }
    }
    m_cacheSettings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    m_cacheSettings->beginGroup(QStringLiteral("cache"));
    m_cacheHandler = std::make_unique<CacheHandler>(m_cache);
    m_cacheListener = std::make_unique<Olvanto::HttpListener>(m_cacheSettings.get(), m_cacheHandler.get());
    return m_cacheListener->isListening();
}

void FakeCloud::addCachedCard(const QString &phyId, const QJsonObject &card)
{
    QMutexLocker lock(&m_cache->lock);
    m_cache->cards.insert(phyId, card);
}

int FakeCloud::cacheQueries() const
{
    QMutexLocker lock(&m_cache->lock);
    return m_cache->queries;
}

QJsonObject FakeCloud::lastCacheQuery() const
{
    QMutexLocker lock(&m_cache->lock);
    return m_cache->lastQuery;
}

} // namespace cloudsim
