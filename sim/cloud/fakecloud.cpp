/*
 * Plays the cloud side of a remote card reading over a local WebSocket server, with results,
 * delays and faults that a test can set. Each text message is recorded and then takes one of two
 * ways: in lending mode the object relays between logged-in terminals and clients, otherwise it
 * answers itself, through envelopes or through the separate-SAM messages. borrow() adds a third
 * role, a borrower that drives a terminal's SAM with a simulated card. A line script can send
 * messages, cause faults and wait for received ones, stepping on a timer. The card cache is a
 * separate HTTP listener that shares only a locked Cache object and the passport cache with the
 * rest.
 */
#include "fakecloud.h"

#include "service/http/httplistener.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/httprequesthandler.h"

#include "readersim.h"

#include <openssl/evp.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QPointer>
#include <QTimer>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

namespace cloudsim {

namespace {

// QJsonObject keeps its members sorted by key, so the text of a given message is the same each
// time; the split points in answer() are searched in this form.
QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// An undefined value leaves the member out, which lets a test have an answer without its
// resultCode or samvID. A null value is still written.
void put(QJsonObject &o, const QString &key, const QJsonValue &v)
{
    if (!v.isUndefined())
        o.insert(key, v);
}

// An empty range gives 0. Frames pass from = 5, which leaves the five prefix bytes out and takes
// the length bytes in.
quint8 xorOf(const QByteArray &bytes, int from)
{
    quint8 x = 0;
    for (int i = from; i < bytes.size(); ++i)
        x ^= quint8(bytes.at(i));
    return x;
}

// High byte first: 1024 becomes 04 00. Only the low 16 bits are kept, so n must not exceed 65535.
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
    // The smallest frame is 5 prefix bytes, 2 length bytes and the checksum, with no data at all.
    if (frame.size() < 8)
        return false;
    // The prefix tells the two directions apart: aaaaaa9669 sets *module, aaaaaa5aa5 clears it.
    // *module can already be set when a bad length makes the function return false, so callers use
    // it only after true.
    const QByteArray pre = frame.left(5);
    if (pre == QByteArray::fromHex("aaaaaa9669"))
        *module = true;
    else if (pre == QByteArray::fromHex("aaaaaa5aa5"))
        *module = false;
    else
        return false;
    // The length counts the data and the checksum byte. 00 03 therefore means two data bytes, and
    // the frame ends 7 + 3 = 10 bytes from its start; bytes after that are ignored.
    const int length = (quint8(frame.at(5)) << 8) | quint8(frame.at(6));
    if (length < 1 || 7 + length > frame.size())
        return false;
    *data = frame.mid(7, length - 1);
    return true;
}

// Step members are named by number, "0" to "99"; names such as "type" fail the conversion.
bool isStepKey(const QString &key)
{
    bool ok = false;
    const int step = key.toInt(&ok);
    return ok && step >= 0 && step <= 99;
}

// Base64 (the cloud clients' form) into hex (the terminals' form) and back; false for text that
// is not strictly the one form.
bool base64ToHex(const QString &in, QString *out)
{
    // Without the abort option the decoder would skip foreign characters and return shortened
    // bytes instead of an error.
    const auto r = QByteArray::fromBase64Encoding(in.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r || in.isEmpty())
        return false;
    *out = QString::fromLatin1(r.decoded.toHex());
    return true;
}

bool hexToBase64(const QString &in, QString *out)
{
    // fromHex() skips characters that are not hex digits, so the pattern has to reject them, and
    // odd digit counts, beforehand. It also rejects empty text.
    static const QRegularExpression hex(QStringLiteral("^([0-9a-fA-F]{2})+$"));
    if (!hex.match(in).hasMatch())
        return false;
    *out = QString::fromLatin1(QByteArray::fromHex(in.toLatin1()).toBase64());
    return true;
}

// Converts the SAM frames of an inner message; false when one does not decode.
bool convertFrames(QJsonObject &inner, bool toHex)
{
    // Frames sit under "data" or under step numbers; other members pass unchanged. On failure the
    // members before the bad one are already converted, so the caller must discard the object.
    for (auto it = inner.begin(); it != inner.end(); ++it) {
        if (it.key() != QLatin1String("data") && !isStepKey(it.key()))
            continue;
        const QString text = it.value().toString();
        // Empty text and values that are not strings both come out empty here and are left as they
        // are.
        if (text.isEmpty())
            continue;
        QString converted;
        if (!(toHex ? base64ToHex(text, &converted) : hexToBase64(text, &converted)))
            return false;
        it.value() = converted;
    }
    return true;
}

// Triple DES in CBC with PKCS#5 padding through OpenSSL, the reference the terminal's own cipher
// must agree with.
QByteArray des3(const QByteArray &key24, const QByteArray &iv, const QByteArray &in, bool encrypt)
{
    // key24 must hold 24 bytes and iv 8, because OpenSSL receives bare pointers to them and no
    // lengths.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 8 bytes, so 16 spare bytes are enough. Encrypting 10 bytes writes 8 in the
    // update and 8 in the final call, and n + tail = 16 is the real size.
    QByteArray out(in.size() + 16, '\0');
    int n = 0, tail = 0;
    const bool ok = ctx
                    && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr,
                                         reinterpret_cast<const unsigned char *>(key24.constData()),
                                         reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0)
                    && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                                        reinterpret_cast<const unsigned char *>(in.constData()), in.size())
                    && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    // Decrypting with a wrong key usually ends here through bad padding. The empty result then
    // fails in frameData(), so callers need no separate error check.
    if (!ok)
        return QByteArray();
    out.resize(n + tail);
    return out;
}

} // namespace

// State shared by the FakeCloud accessors and the HTTP handler, which may run on different
// threads. Hold lock while touching any other member.
struct FakeCloud::Cache {
    QMutex lock;
    QMap<QString, QJsonObject> cards;
    int queries = 0;
    QJsonObject lastQuery;
};

namespace {

// Answers the HTTP requests of the cache. It holds its own references to both caches, so they live
// at least as long as the handler.
class CacheHandler : public Olvanto::HttpRequestHandler {
public:
    CacheHandler(std::shared_ptr<FakeCloud::Cache> cache, std::shared_ptr<PassportCache> passports)
        : m_cache(std::move(cache)), m_passports(std::move(passports))
    {
    }

    void service(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply) override
    {
        // The passport cache gets each request first; true means that it has written the reply,
        // and a second one must not follow.
        if (m_passports->serve(request, reply))
            return;
        if (request.path() != "/queryIdCard" || request.method() != "POST") {
            reply.setStatus(404, "not found");
            reply.write("{}", true);
            return;
        }
        // A body that is no JSON object becomes an empty query. It is still counted and looked up,
        // under an empty id.
        const QJsonObject query = QJsonDocument::fromJson(request.body()).object();
        QJsonObject answer;
        {
            // The lock covers the count, the stored query and the lookup together, and ends before
            // the reply is written, so a slow client cannot hold up the accessors.
            QMutexLocker lock(&m_cache->lock);
            ++m_cache->queries;
            m_cache->lastQuery = query;
            const QString id = query.value(QStringLiteral("phy_id")).toString();
            const auto it = m_cache->cards.constFind(id);
            // A miss is a normal answer with success false and no data member.
            answer.insert(QStringLiteral("success"), it != m_cache->cards.constEnd());
            if (it != m_cache->cards.constEnd())
                answer.insert(QStringLiteral("data"), it.value());
        }
        reply.setHeader("Content-Type", "application/json");
        reply.write(QJsonDocument(answer).toJson(QJsonDocument::Compact), true);
    }

private:
    std::shared_ptr<FakeCloud::Cache> m_cache;
    std::shared_ptr<PassportCache> m_passports;
};

} // namespace

FakeCloud::FakeCloud(QObject *parent) : QObject(parent), m_cache(std::make_shared<Cache>()) {}

FakeCloud::~FakeCloud()
{
    // The listener goes first because it works with raw pointers to the settings and the handler.
    m_cacheListener.reset();
    for (QWebSocket *s : qAsConst(m_sockets)) {
        // Without this, abort() could run the disconnected handler, which removes the socket from
        // the list being walked and schedules a second deletion.
        s->disconnect(this);
        s->abort();
        delete s;
    }
}

// A null tls gives plain ws, otherwise wss with that configuration. Port 0 lets the system choose
// a free port, which port() and url() report afterwards. Only local clients can connect.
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

// 0 until listen() has created the server.
quint16 FakeCloud::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

QString FakeCloud::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2/").arg(m_tls ? QStringLiteral("wss") : QStringLiteral("ws")).arg(port());
}

// Applies to answers built from now on. A delayed card that is already framed, or a borrowed one,
// keeps the earlier bytes.
void FakeCloud::setCard(const QByteArray &text, const QByteArray &photo)
{
    m_text = text;
    m_photo = photo;
}

bool FakeCloud::loadCard(const QString &dir)
{
    QFile text(dir + QStringLiteral("/text.bin"));
    QFile photo(dir + QStringLiteral("/photo.bin"));
    // Both files must open before anything is stored, so a failure leaves the previous card in
    // place.
    if (!text.open(QIODevice::ReadOnly) || !photo.open(QIODevice::ReadOnly))
        return false;
    setCard(text.readAll(), photo.readAll());
    return true;
}

void FakeCloud::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied until it
    // returns null.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        ++m_accepted;
        m_sockets << socket;
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { onText(socket, text); });
        // The socket leaves m_sockets and m_peers at once, so no later lookup can return it. The
        // object itself is freed later, because it is still emitting this signal.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            m_lastCloseCode = int(socket->closeCode());
            m_sockets.removeAll(socket);
            m_peers.remove(socket);
            socket->deleteLater();
        });
    }
}

int FakeCloud::openConnections() const
{
    return m_sockets.size();
}

// Goes to each open connection as it stands, past answer(), so m_split does not apply and the text
// need not be JSON.
void FakeCloud::sendRaw(const QString &text)
{
    for (QWebSocket *s : qAsConst(m_sockets))
        s->sendTextMessage(text);
}

// Gives one entry per received message, in the same order and at the same index as m_received,
// which the script's expect relies on. An envelope reads like SEND_MESSAGE/QORDEP; text that does
// not parse gives an empty entry.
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

// Call it before runScript(), not during a script: the expect position is an index into this list.
void FakeCloud::clearHistory()
{
    m_received.clear();
}

// With a split set, the message goes out as two separate text messages, and neither is complete
// JSON, so the receiver has to join them.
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
        // The searched text is 7 characters long, so 9 leaves two characters of the value in the
        // first part: {"cmd":"RE and then SP_LOGIN and the rest. Without a match the text is
        // halved.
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
    // Recorded before any of the checks below, so messages that get no answer still show up in
    // receivedKinds() and satisfy an expect.
    m_received << text;
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    // Messages that arrive during a stall are dropped, not queued; no answer follows when it ends.
    if (QDateTime::currentMSecsSinceEpoch() < m_stalledUntil)
        return;
    // Lending mode has its own login and routing, and m_silentOn has no effect in it.
    if (m_lending) {
        onLendingText(socket, o);
        return;
    }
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
        // Any other command lands here, and names that are unknown there too are ignored.
        onSeparateSam(socket, o);
    }
}

// The separate-SAM vocabulary: the remote SAM drives the card dialogue through READ_MSG.
void FakeCloud::onSeparateSam(QWebSocket *socket, const QJsonObject &o)
{
    // m_separateStage carries the dialogue. READ_CARD sets 1 and sends the first card command, an
    // answer starting with 08 00 sets 2 and brings the second command, and the second frame after
    // that yields READ_RESULT and returns to 0.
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
        // A read command starting with 30 10 makes cardAnswer() add a third length field. If the
        // frame does not decode, m_readFp keeps its value and the dialogue starts all the same.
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
        // One trailing byte follows the inner frame, so a 10-byte SAM frame arrives as 15 bytes.
        // The size check must come first, as a negative length would make mid() return the whole
        // rest.
        if (bb.size() < 5 || !frameData(bb.mid(4, bb.size() - 5), &module, &data))
            return;
        // The explicit length is needed because the pattern contains a zero byte, which would end
        // a plain C string after 08.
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
    // m_silentOn can name an outer cmd, checked in onText(), or an inner type, checked here.
    if (!m_silentOn.isEmpty() && inner.value(QStringLiteral("type")).toString() == m_silentOn)
        return;
    QJsonObject reply;
    reply.insert(QStringLiteral("cmd"), QStringLiteral("RESP_MESSAGE"));
    // Both tokens must be the ones handed out at login and with the server answer. This comes
    // before m_messageResult, so wrong tokens give 103 whatever result a test has set.
    if (envelope.value(QStringLiteral("from")).toString() != m_sessionToken
        || envelope.value(QStringLiteral("to")).toString() != m_deviceToken) {
        reply.insert(QStringLiteral("resultCode"), 103);
        answer(socket, reply);
        return;
    }
    // Undefined means normal operation. Any other value is sent back in place of the real answer,
    // and the inner message has no effect.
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
        // The outer resultCode stays 0 even when the binding fails; the outcome is the inner
        // result.
        a.insert(QStringLiteral("resultCode"), 0);
        answer(socket, a);
        return;
    }
    if (type == QLatin1String("QORDEP")) {
        bool module = false;
        QByteArray data;
        if (!frameData(QByteArray::fromBase64(inner.value(QStringLiteral("data")).toString().toLatin1()), &module, &data))
            return;
        // The prefix decides the step: a module frame is the read command, a frame of the other
        // kind is the reader's reply to a key frame.
        if (module) {
            // The read command.
            m_readFp = data.startsWith(QByteArray("\x30\x10", 2));
            // The relay mode sets how much dialogue follows. Short sends the card at once,
            // ReadResult sends only a result message without a frame, and otherwise a key frame
            // goes out and the card waits for PREREAD.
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
    // PREREAD carries reader frames under step numbers. Several members may meet the end
    // condition, so it is collected in a flag and the card is sent once per message.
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
            // Step 31 and above end the reading even if the frame does not decode. From step 7 on,
            // data that begins with six zero bytes ends it too; the same data at step 6 does not.
            if (step >= 31 || (step >= 7 && decoded && data.startsWith(QByteArray(6, '\0'))))
                ended = true;
        }
        if (ended)
            sendCard(socket);
    }
}

// The length includes the checksum, which covers the length and data bytes. Data 30 01 for the
// module becomes aa aa aa 96 69 00 03 30 01 32, as 00 ^ 03 ^ 30 ^ 01 = 32. frameData() is the
// inverse.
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
    // Only module frames carry the parsed fields, so the key frames go out without them.
    if (!m_parsed.isEmpty() && f.startsWith(QByteArray::fromHex("aaaaaa9669")))
        msg.insert(QStringLiteral("parsed"), m_parsed);
    QJsonObject a;
    a.insert(QStringLiteral("cmd"), QStringLiteral("SEND_MESSAGE"));
    a.insert(QStringLiteral("msg"), msg);
    a.insert(QStringLiteral("resultCode"), 0);
    answer(socket, a);
}

// A status other than 0x90 ends the answer after three bytes. Otherwise the lengths come first and
// the contents follow: 256 text and 1024 photo bytes give 3 + 4 + 1280 = 1287 bytes, or 1289 with
// the extra zero length for m_readFp.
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
    // Framed now and not when the timer fires, so changes to the card or status during the delay
    // do not affect it.
    const QByteArray card = frame(cardAnswer(), true);
    if (m_cardDelayMs <= 0) {
        sendFrame(socket, card);
        return;
    }
    // The connection may close during the delay, which QPointer detects. Having this as context
    // cancels the call when the object is destroyed.
    QTimer::singleShot(m_cardDelayMs, this, [this, socket = QPointer<QWebSocket>(socket), card] {
        if (socket)
            sendFrame(socket, card);
    });
}

// --- lending -----------------------------------------------------------------------------------

int FakeCloud::terminals() const
{
    int n = 0;
    for (const Peer &p : m_peers)
        n += p.terminal ? 1 : 0;
    return n;
}

// Null when no terminal is logged in. With several, the map's order decides and not the order of
// login.
QWebSocket *FakeCloud::firstTerminal() const
{
    for (auto it = m_peers.constBegin(); it != m_peers.constEnd(); ++it)
        if (it.value().terminal)
            return it.key();
    return nullptr;
}

void FakeCloud::onLendingText(QWebSocket *socket, const QJsonObject &o)
{
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    // value() returns a default Peer for an unknown socket, so whether it has logged in must be
    // asked separately.
    const bool known = m_peers.contains(socket);
    const Peer peer = m_peers.value(socket);
    if (cmd == QLatin1String("SEND_LOGIN")) {
        Peer p;
        // Any role other than "terminal", a missing one included, counts as a client.
        p.terminal = o.value(QStringLiteral("role")).toString() == QLatin1String("terminal");
        // One counter serves both roles, so tokens never repeat: terminal-1-7f3a, then
        // client-2-7f3a. A second login on the same socket replaces its token.
        p.token = QStringLiteral("%1-%2-7f3a").arg(p.terminal ? QStringLiteral("terminal") : QStringLiteral("client")).arg(++m_tokens);
        m_peers.insert(socket, p);
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_LOGIN"));
        put(a, QStringLiteral("resultCode"), m_loginResult);
        a.insert(QStringLiteral("serverName"), QStringLiteral("fake cloud"));
        a.insert(QStringLiteral("sessionToken"), p.token);
        answer(socket, a);
        return;
    }
    if (!known) {
        qWarning().noquote() << "fake cloud: message before login:" << cmd;
        return;
    }
    if (cmd == QLatin1String("SEND_GETSAMVSERVER") && !peer.terminal) {
        QWebSocket *terminal = firstTerminal();
        // Without a terminal the client gets 105 at once; otherwise the answer has to come from
        // the terminal.
        if (!terminal) {
            QJsonObject a;
            a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_GETSAMVSERVER"));
            a.insert(QStringLiteral("resultCode"), 105);
            answer(socket, a);
            return;
        }
        QJsonObject ask = o;
        // The terminal returns this token in its reply, which is how the reply finds its way back
        // to the asking client.
        ask.insert(QStringLiteral("clientToken"), peer.token);
        answer(terminal, ask);
    } else if (cmd == QLatin1String("RESP_GETSAMVSERVER") && peer.terminal) {
        const QString client = o.value(QStringLiteral("clientToken")).toString();
        for (auto it = m_peers.constBegin(); it != m_peers.constEnd(); ++it) {
            if (it.value().token == client && !it.value().terminal) {
                QJsonObject a = o;
                a.remove(QStringLiteral("clientToken"));
                // The terminal sends the member as deviceTocken, while clients read deviceToken.
                a.insert(QStringLiteral("deviceToken"), a.take(QStringLiteral("deviceTocken")));
                answer(it.key(), a);
                break;
            }
        }
    } else if (cmd == QLatin1String("SEND_MESSAGE")) {
        routeEnvelope(socket, o);
    } else if (cmd == QLatin1String("SEND_STATUS") && peer.terminal) {
        m_lastStatus = o;
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_STATUS"));
        a.insert(QStringLiteral("resultCode"), 0);
        answer(socket, a);
    } else if (peer.terminal
               && (cmd == QLatin1String("BIND_SAM") || cmd == QLatin1String("READ_MSG")
                   || cmd == QLatin1String("READ_RESULT"))) {
        // Only replies to this object's own borrowing carry m_borrowToken; others are ignored.
        if (o.value(QStringLiteral("clientToken")).toString() == m_borrowToken)
            onBorrowerMessage(o);
    }
}

void FakeCloud::routeEnvelope(QWebSocket *socket, const QJsonObject &envelope)
{
    const Peer from = m_peers.value(socket);
    QJsonObject inner = envelope.value(QStringLiteral("msg")).toObject();
    const QString type = inner.value(QStringLiteral("type")).toString();
    const QString to = envelope.value(QStringLiteral("to")).toString();
    QWebSocket *target = nullptr;
    // The empty check keeps an envelope without a receiver from matching any peer.
    for (auto it = m_peers.constBegin(); it != m_peers.constEnd(); ++it)
        if (it.value().token == to && !to.isEmpty())
            target = it.key();
    auto refuse = [&](int code) {
        // Nothing is left to release at a peer that is gone.
        if (type == QLatin1String("UNBINDSAMV"))
            return;
        QJsonObject a;
        a.insert(QStringLiteral("cmd"), QStringLiteral("RESP_MESSAGE"));
        a.insert(QStringLiteral("resultCode"), code);
        answer(socket, a);
    };
    // The sender must use its own token, and messages pass only between a terminal and a client,
    // never between two peers of the same role.
    if (envelope.value(QStringLiteral("from")).toString() != from.token || !target
        || m_peers.value(target).terminal == from.terminal) {
        refuse(103);
        return;
    }
    const bool toTerminal = m_peers.value(target).terminal;
    // Terminals get hex and clients Base64. A frame that does not convert is refused with 101, and
    // the half-converted message goes nowhere.
    if (!convertFrames(inner, toTerminal)) {
        refuse(101);
        return;
    }
    // This must follow the conversion, since it compares the lowercase hex form. It works once:
    // the flag is cleared, the terminal's connection is cut, and the read command is not
    // delivered.
    if (toTerminal && m_dropOnRead && type == QLatin1String("QORDEP")
        && inner.value(QStringLiteral("data")).toString().startsWith(QLatin1String("aaaaaa9669"))) {
        m_dropOnRead = false;
        m_routed << QStringLiteral("dropped");
        target->abort();
        return;
    }
    m_routed << QStringLiteral("SEND_MESSAGE/") + type;
    QJsonObject out = envelope;
    out.insert(QStringLiteral("msg"), inner);
    answer(target, out);
}

// True means that BIND_SAM went out, not that the terminal accepted it; the rest runs in
// onBorrowerMessage(). key needs 24 bytes, as the terminal's frames are decrypted with its first
// 24.
bool FakeCloud::borrow(const QByteArray &key, const QString &userName)
{
    QWebSocket *terminal = firstTerminal();
    if (!terminal)
        return false;
    m_borrowKey = key;
    // Results and frames of an earlier borrowing are cleared, so a later look cannot mistake them
    // for this one's.
    m_borrowResult = QJsonObject();
    m_borrowSamv = QJsonValue();
    m_cardFrames.clear();
    m_card = std::make_unique<readersim::ReaderSimulator>();
    readersim::Card card;
    card.text.assign(m_text.begin(), m_text.end());
    card.photo.assign(m_photo.begin(), m_photo.end());
    m_card->setCard(card);
    QJsonObject bind;
    bind.insert(QStringLiteral("cmd"), QStringLiteral("BIND_SAM"));
    bind.insert(QStringLiteral("clientToken"), m_borrowToken);
    bind.insert(QStringLiteral("userName"), userName);
    bind.insert(QStringLiteral("key"), QString::fromLatin1(key.toHex()));
    answer(terminal, bind);
    return true;
}

// The card's side of a direct binding: each new question of the SAM gets the card's next frame;
// the key frames make the simulated card answer.
void FakeCloud::onBorrowerMessage(const QJsonObject &o)
{
    const QString cmd = o.value(QStringLiteral("cmd")).toString();
    QWebSocket *terminal = firstTerminal();
    if (!terminal)
        return;
    if (cmd == QLatin1String("BIND_SAM")) {
        // A missing or non-numeric result reads as -1 and so counts as a refusal, which is kept as
        // the borrow result.
        if (o.value(QStringLiteral("result")).toInt(-1) != 0) {
            m_borrowResult = o;
            return;
        }
        m_borrowSamv = o.value(QStringLiteral("samvID"));
        auto cardAsk = [this](const QByteArray &data) {
            const readersim::Bytes f = readersim::ReaderSimulator::encodeSam(readersim::Bytes(data.begin(), data.end()), 2);
            m_card->hostWrite(f);
            const readersim::Bytes out = m_card->takeStream();
            QByteArray stream(reinterpret_cast<const char *>(out.data()), int(out.size()));
            QList<QByteArray> frames;
            // The simulator may return several frames in one stream. Each is 7 bytes plus its
            // length field, so 00 03 cuts off 10 bytes.
            while (stream.size() >= 8) {
                const int total = 7 + ((quint8(stream.at(5)) << 8) | quint8(stream.at(6)));
                frames << stream.left(total);
                stream.remove(0, total);
            }
            return frames;
        };
        // The simulated card must get this command before the next one; its answer is not queued.
        cardAsk(QByteArray::fromHex("1d0000000000080108"));
        // Queued before READ_CARD is sent, so a frame is ready when the terminal's first question
        // arrives.
        m_cardFrames = cardAsk(QByteArray::fromHex("00a40000026002"));
        QJsonObject read;
        read.insert(QStringLiteral("cmd"), QStringLiteral("READ_CARD"));
        read.insert(QStringLiteral("samvID"), m_borrowSamv);
        read.insert(QStringLiteral("clientToken"), m_borrowToken);
        read.insert(QStringLiteral("data"), QString::fromLatin1(frame(QByteArray::fromHex("3001"), true).toHex()));
        answer(terminal, read);
    } else if (cmd == QLatin1String("READ_MSG")) {
        const QByteArray sealed = QByteArray::fromHex(o.value(QStringLiteral("data")).toString().toLatin1());
        // Each message is a CBC run of its own from a zero IV, so it can be decrypted without the
        // ones before it.
        const QByteArray question = des3(m_borrowKey.left(24), QByteArray(8, '\0'), sealed, false);
        bool module = false;
        QByteArray data;
        if (!frameData(question, &module, &data)) {
            qWarning("fake cloud: the borrower cannot read the terminal's frame");
            return;
        }
        // Key frames contain 52 0a f0 and need a computed answer, so they go to the simulated card
        // and its frames join the end of the queue. Other questions simply take the next waiting
        // frame.
        if (data.contains(QByteArray::fromHex("520af0"))) {
            const readersim::Bytes f = readersim::ReaderSimulator::encodeSam(readersim::Bytes(data.begin(), data.end()), 2);
            m_card->hostWrite(f);
            const readersim::Bytes out = m_card->takeStream();
            QByteArray stream(reinterpret_cast<const char *>(out.data()), int(out.size()));
            while (stream.size() >= 8) {
                const int total = 7 + ((quint8(stream.at(5)) << 8) | quint8(stream.at(6)));
                m_cardFrames << stream.left(total);
                stream.remove(0, total);
            }
        }
        // One question gets one frame; with an empty queue the terminal gets no answer.
        if (!m_cardFrames.isEmpty())
            borrowerAnswer(m_cardFrames.takeFirst());
    } else if (cmd == QLatin1String("READ_RESULT")) {
        m_borrowResult = o;
    }
}

void FakeCloud::borrowerAnswer(const QByteArray &samFrame)
{
    QWebSocket *terminal = firstTerminal();
    if (!terminal)
        return;
    // The terminal decrypts with K1, K2, K1.
    const QByteArray key = m_borrowKey.left(16) + m_borrowKey.left(8);
    // The frame is encrypted and sent as hex, unlike READ_CARD, whose frame goes out in plain hex.
    QJsonObject msg;
    msg.insert(QStringLiteral("cmd"), QStringLiteral("READ_MSG"));
    msg.insert(QStringLiteral("samvID"), m_borrowSamv);
    msg.insert(QStringLiteral("clientToken"), m_borrowToken);
    msg.insert(QStringLiteral("data"), QString::fromLatin1(des3(key, QByteArray(8, '\0'), samFrame, true).toHex()));
    answer(terminal, msg);
}

// --- the line script ----------------------------------------------------------------------------

void FakeCloud::runScript(const QStringList &lines)
{
    m_script = lines;
    m_scriptAt = 0;
    // Only messages that arrive after this point can satisfy an expect.
    m_expectFrom = m_received.size();
    if (!m_scriptTimer) {
        m_scriptTimer = new QTimer(this);
        m_scriptTimer->setSingleShot(true);
        connect(m_scriptTimer, &QTimer::timeout, this, &FakeCloud::scriptStep);
    }
    // 0 means that no expect is waiting. The timer starts the first step from the event loop, so
    // runScript() returns before any line runs.
    m_expectUntil = 0;
    m_scriptTimer->start(0);
}

// Runs lines until one has to wait, then returns; the timer calls it again and m_scriptAt tells
// where to go on.
void FakeCloud::scriptStep()
{
    while (m_scriptAt < m_script.size()) {
        const QString line = m_script.at(m_scriptAt).trimmed();
        const int space = line.indexOf(QLatin1Char(' '));
        const QString verb = space < 0 ? line : line.left(space);
        const QString arg = space < 0 ? QString() : line.mid(space + 1).trimmed();
        auto done = [&](bool ok) {
            emit scriptLine(line, ok);
            ++m_scriptAt;
            // A failure moves to the end and reports the script as failed. The caller must then
            // return, or the code after the loop would report success as well.
            if (!ok) {
                m_scriptAt = m_script.size();
                emit scriptFinished(false);
            }
            return ok;
        };
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            ++m_scriptAt;
        } else if (verb == QLatin1String("send")) {
            sendRaw(arg);
            done(true);
        } else if (verb == QLatin1String("split")) {
            for (QWebSocket *s : qAsConst(m_sockets)) {
                // Seven characters go out as three and four, in two separate messages.
                s->sendTextMessage(arg.left(arg.size() / 2));
                s->sendTextMessage(arg.mid(arg.size() / 2));
            }
            done(true);
        } else if (verb == QLatin1String("ping")) {
            sendRaw(QStringLiteral("{\"cmd\":\"PING\"}"));
            done(true);
        } else if (verb == QLatin1String("garbage")) {
            sendRaw(QStringLiteral("{\"cmd\": not json"));
            done(true);
        } else if (verb == QLatin1String("oversize")) {
            // Still valid JSON, but with 71680 characters of padding it is longer than 64 KiB.
            sendRaw(QStringLiteral("{\"cmd\":\"PING\",\"pad\":\"%1\"}").arg(QString(70 * 1024, QLatin1Char('x'))));
            done(true);
        } else if (verb == QLatin1String("drop")) {
            for (QWebSocket *s : m_sockets)
                s->abort();
            done(true);
        } else if (verb == QLatin1String("endless-handshake")) {
            // While accepting is paused, new clients get no handshake reply. Any argument other
            // than "on" resumes it.
            if (arg == QLatin1String("on"))
                m_server->pauseAccepting();
            else
                m_server->resumeAccepting();
            done(true);
        } else if (verb == QLatin1String("borrow")) {
            if (!done(borrow(QByteArray::fromHex(arg.toLatin1()))))
                return;
        } else if (verb == QLatin1String("stall") || verb == QLatin1String("wait")) {
            // Both verbs hold the script for that many milliseconds; stall also leaves messages
            // unanswered meanwhile. Text that is no number counts as 0.
            const int ms = arg.toInt();
            if (verb == QLatin1String("stall"))
                m_stalledUntil = QDateTime::currentMSecsSinceEpoch() + ms;
            done(true);
            m_scriptTimer->start(qMax(0, ms));
            return;
        } else if (verb == QLatin1String("expect")) {
            const QStringList parts = arg.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // The form is expect KIND [ms], with 5000 ms by default. The deadline is set on the
            // first visit only, since polling comes back to this line.
            if (m_expectUntil == 0)
                m_expectUntil = now + (parts.size() > 1 ? parts.at(1).toInt() : 5000);
            const QStringList kinds = receivedKinds();
            int found = -1;
            for (int i = m_expectFrom; i < kinds.size() && found < 0; ++i)
                if (!parts.isEmpty() && kinds.at(i) == parts.first())
                    found = i;
            if (found >= 0) {
                // Searching goes on after the match, so one message cannot satisfy two expects,
                // and those skipped over no longer count. With SEND_LOGIN at 0 and
                // SEND_GETSAMVSERVER at 1, expecting the second means that a later expect
                // SEND_LOGIN needs a new login.
                m_expectFrom = found + 1;
                m_expectUntil = 0;
                done(true);
            } else if (now >= m_expectUntil) {
                m_expectUntil = 0;
                done(false);
                return;
            } else {
                // m_scriptAt has not moved, so the same line is tried again in 10 ms.
                m_scriptTimer->start(10);
                return;
            }
        } else {
            done(false);
            return;
        }
    }
    if (m_scriptAt == m_script.size()) {
        // Stepping past the end keeps a further call from reporting the finish twice. An empty
        // script also finishes as successful.
        ++m_scriptAt;
        emit scriptFinished(true);
    }
}

// --- the card cache -----------------------------------------------------------------------------

bool FakeCloud::listenCache(quint16 port, const QString &keyFile, const QString &certFile)
{
    // The directory is a member because the settings file in it has to last as long as the
    // listener.
    m_cacheDir = std::make_unique<QTemporaryDir>();
    const QString file = m_cacheDir->filePath(QStringLiteral("cache.ini"));
    {
        // The inner block matters: destroying w writes the file before the second QSettings opens
        // it.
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
    // Takes the passport cache as it is now, so m_passports has to be set before this call.
    m_cacheHandler = std::make_unique<CacheHandler>(m_cache, m_passports);
    // The listener gets raw pointers, so settings and handler must outlive it.
    m_cacheListener = std::make_unique<Olvanto::HttpListener>(m_cacheSettings.get(), m_cacheHandler.get());
    return m_cacheListener->isListening();
}

// Can be called while the listener runs. A card with the same id replaces the earlier one.
void FakeCloud::addCachedCard(const QString &phyId, const QJsonObject &card)
{
    QMutexLocker lock(&m_cache->lock);
    m_cache->cards.insert(phyId, card);
}

// Counts card lookups, misses included, but not passport requests or those answered with 404.
int FakeCloud::cacheQueries() const
{
    QMutexLocker lock(&m_cache->lock);
    return m_cache->queries;
}

// Returns a copy taken under the lock; it is empty before the first query.
QJsonObject FakeCloud::lastCacheQuery() const
{
    QMutexLocker lock(&m_cache->lock);
    return m_cache->lastQuery;
}

} // namespace cloudsim
