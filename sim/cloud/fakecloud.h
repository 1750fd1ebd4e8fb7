#pragma once

// A fake cloud decoding service for tests and for running cardhub against by hand: a WebSocket
// server (ws, or wss with a given certificate) that speaks the service side of the cloud
// decoding messages and relays a card dialogue to a simulated security module, plus the cloud
// card cache's HTTP(S) endpoint "/queryIdCard" (with the passport cache's two paths).
//
// The dialogue it serves, per connection (every answer can be scripted away or changed):
//   SEND_LOGIN               -> RESP_LOGIN {resultCode, serverName, sessionToken}
//   SEND_GETSAMVSERVER       -> RESP_GETSAMVSERVER {resultCode, deviceMac, deviceToken}
//   SEND_MESSAGE (envelope)  -> when a message result is scripted: RESP_MESSAGE {resultCode};
//                               else by the inner "type":
//     BINDSAMV               -> SEND_MESSAGE {msg: {type BINDSAMV, result, samvID}}
//     QORDEP, read command   -> Relay::Full:   a card-channel frame holding 52 0A F0 (the first
//       (module frame 30 01                     key frame) for the reader
//        or 30 10)              Relay::Short:  the card answer at once
//                               Relay::ReadResult: RESP_READRESULT {parsed, resultCode, uuid}
//     QORDEP, reader frame   -> the second key frame (52 0A F0) for the reader
//     PREREAD                -> the card answer once a frame in it ends the reader's preread
//                               stream (data starting with six zero bytes) or a step >= 31
//                               arrived
//     UNBINDSAMV             -> nothing (the "readResult" is recorded)
//   PING from the test       -> the client's PONG is recorded like every text
// The card answer is a QORDEP holding the security-module frame 00 00 <status> followed by the
// card block (text length, photo length, [fingerprint length 0,] text, photo), status 0x90
// unless scripted otherwise. Envelopes whose "from" or "to" do not carry the tokens handed out
// are answered RESP_MESSAGE with resultCode 103.
//
// It also speaks the separate-SAM vocabulary of the encrypting reader's remote reads:
//   BIND_SAM                 -> BIND_SAM {clientToken, resultCode (the bind result), samvID,
//                               terminalToken}
//   READ_CARD                -> READ_MSG {data: the ATTRIB card-channel frame}
//   READ_MSG, the reader's answer 08 00 (inside its 0xBB frame) -> READ_MSG {SELECT 60 02}
//   READ_MSG, the second reader frame after that -> READ_RESULT {data: the card answer,
//                               parsed, resultCode (the read result)}
//
// Lending (setLending): the fake becomes a management server between cardhub terminals that
// lend SAMs and the cloud clients that borrow them, and plays no SAM itself.
//   SEND_LOGIN                -> RESP_LOGIN with a token of its own for each connection; "role"
//                                "terminal" marks a terminal
//   client SEND_GETSAMVSERVER -> forwarded to a terminal with "clientToken" added; its
//                                RESP_GETSAMVSERVER goes back to that client with the
//                                terminal's "deviceTocken" renamed "deviceToken" (none: 105)
//   SEND_MESSAGE              -> routed by "to" ("from" must be the sender's own token, "to" a
//                                logged-in peer, else RESP_MESSAGE 103); SAM frames ("data" and
//                                the step members "3".."44") turn from base64 into hex on the
//                                way to a terminal and back from hex on the way to a client; a
//                                frame that does not decode gets RESP_MESSAGE 101
//   SEND_STATUS               -> RESP_STATUS; the last one per terminal is kept (lastStatus)
//   borrow()                  -> the scripted borrower's direct binding: BIND_SAM with a key to
//                                a terminal, READ_CARD 30 01, then it plays the card (a reader
//                                simulator with the loaded card) in READ_MSG frames, triple-DES
//                                encrypted with OpenSSL, until READ_RESULT (borrowResult)
//   dropTerminalOnRead        -> the next read command routed to a terminal is not delivered;
//                                the terminal's connection is aborted instead
// runScript drives it line by line (see there).
//
// Everything runs in the thread that created the object (the tests' main thread), which must
// serve events. Not thread-safe.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <memory>

#include "passportcache.h"

class QSettings;
class QTimer;
class QTemporaryDir;
class QWebSocket;
class QWebSocketServer;

namespace Olvanto {
class HttpListener;
class HttpRequestHandler;
}

namespace readersim {
class ReaderSimulator;
}

namespace cloudsim {

enum class Relay { Full, Short, ReadResult };

// How each answer leaves: whole, or split over two text messages inside a JSON string (which
// the client must join) or between two members (which the client drops).
enum class Split { None, InsideString, BetweenMembers };

// An absent value: the member is left out of the answer.
inline QJsonValue absent()
{
    return QJsonValue(QJsonValue::Undefined);
}

class FakeCloud : public QObject {
    Q_OBJECT
public:
    explicit FakeCloud(QObject *parent = nullptr);
    ~FakeCloud() override;

    // Listens on 127.0.0.1 (port 0: a free one); with `tls` the server speaks wss.
    bool listen(quint16 port = 0, const QSslConfiguration *tls = nullptr);
    quint16 port() const;
    // "ws://127.0.0.1:<port>/" or "wss://127.0.0.1:<port>/".
    QString url() const;

    // --- the card the simulated security module decrypts ----------------------------------
    void setCard(const QByteArray &text, const QByteArray &photo);
    // Loads DIR/text.bin and DIR/photo.bin (the reader simulator's card files).
    bool loadCard(const QString &dir);

    // --- scripting ------------------------------------------------------------------------
    void setRelay(Relay relay) { m_relay = relay; }
    // The card answer comes this long after the dialogue that asks for it (a slow cloud).
    void setCardDelay(int ms) { m_cardDelayMs = ms; }
    void setSplit(Split split) { m_split = split; }
    void setLoginResult(const QJsonValue &code) { m_loginResult = code; }
    void setServerResult(const QJsonValue &code) { m_serverResult = code; }
    void setBindResult(const QJsonValue &code) { m_bindResult = code; }
    // Scripted RESP_MESSAGE answer to every envelope (absent(): none, the default).
    void setMessageResult(const QJsonValue &code) { m_messageResult = code; }
    void setReadResult(const QJsonValue &code) { m_readResult = code; }
    void setParsed(const QJsonObject &parsed) { m_parsed = parsed; }
    void setReadStatus(quint8 status) { m_readStatus = status; }
    void setSamvId(const QJsonValue &id) { m_samvId = id; }
    // Messages with this "cmd" (or inner "type") get no answer at all.
    void setSilentOn(const QString &cmdOrType) { m_silentOn = cmdOrType; }
    // A text to every open connection, as it stands.
    void sendRaw(const QString &text);

    QString sessionToken() const { return m_sessionToken; }
    QString deviceToken() const { return m_deviceToken; }

    // --- what the service saw -------------------------------------------------------------
    QStringList received() const { return m_received; }
    // The received messages' "cmd", with the inner "type" of envelopes as "SEND_MESSAGE/<type>".
    QStringList receivedKinds() const;
    QList<QJsonObject> receivedObjects() const;
    int connectionsAccepted() const { return m_accepted; }
    int openConnections() const;
    int closeCode() const { return m_lastCloseCode; }
    void clearHistory();

    // --- lending -------------------------------------------------------------------------
    void setLending(bool on) { m_lending = on; }
    int terminals() const;
    // The last SEND_STATUS of any terminal (empty before one).
    QJsonObject lastStatus() const { return m_lastStatus; }
    // Envelopes routed so far, as "SEND_MESSAGE/<type>", in order.
    QStringList routed() const { return m_routed; }
    void setDropTerminalOnRead(bool on) { m_dropOnRead = on; }
    // Starts a direct binding at the first terminal with this session key (24 or 16 bytes).
    bool borrow(const QByteArray &key, const QString &userName = QStringLiteral("borrower"));
    // The terminal's READ_RESULT (or refusing BIND_SAM) of the last borrow; empty until then.
    QJsonObject borrowResult() const { return m_borrowResult; }

    // --- the line script --------------------------------------------------------------------
    // One command a line, run in order; "#" starts a comment:
    //   send <json>           the text to every connection
    //   split <json>          the text in two text messages, cut in its middle
    //   ping                  {"cmd":"PING"} to every connection
    //   garbage               a text that is no JSON
    //   oversize              a text of 70 KiB
    //   expect <kind> [ms]    waits (default 5000 ms) for a received message of that kind (as
    //                         receivedKinds gives it) after the previous expect
    //   stall <ms>            answers nothing for that long
    //   drop                  aborts every connection
    //   endless-handshake on|off  TCP connections are taken but their handshake never answered
    //   borrow <key hex>      borrow()
    //   wait <ms>             pauses
    // scriptFinished tells the result; a failed expect or an unknown line ends it with false.
    void runScript(const QStringList &lines);

signals:
    void scriptLine(const QString &line, bool ok);
    void scriptFinished(bool ok);

public:
    // --- the card cache -------------------------------------------------------------------
    // Serves POST /queryIdCard on 127.0.0.1:port (https with the key and certificate files).
    bool listenCache(quint16 port, const QString &keyFile = {}, const QString &certFile = {});
    // {"success": true, "data": card} for this physical id; other ids get {"success": false}.
    void addCachedCard(const QString &phyId, const QJsonObject &card);
    int cacheQueries() const;
    QJsonObject lastCacheQuery() const;

    // The passport cache served on the same endpoint (passportcache.h).
    std::shared_ptr<PassportCache> passportCache() const { return m_passports; }

    // The cache's state, shared with the HTTP handler's threads.
    struct Cache;

private:
    void onNewConnection();
    void onText(QWebSocket *socket, const QString &text);
    void onEnvelope(QWebSocket *socket, const QJsonObject &envelope);
    void onSeparateSam(QWebSocket *socket, const QJsonObject &message);
    void answer(QWebSocket *socket, const QJsonObject &message);
    void answerInner(QWebSocket *socket, const QJsonObject &inner);
    void sendFrame(QWebSocket *socket, const QByteArray &frame);
    void sendCard(QWebSocket *socket);
    QByteArray cardAnswer() const;
    static QByteArray frame(const QByteArray &data, bool module);
    // Lending.
    struct Peer {
        QString token;
        bool terminal = false;
    };
    void onLendingText(QWebSocket *socket, const QJsonObject &o);
    void routeEnvelope(QWebSocket *socket, const QJsonObject &envelope);
    void onBorrowerMessage(const QJsonObject &o);
    void borrowerAnswer(const QByteArray &samFrame);
    QWebSocket *firstTerminal() const;
    void scriptStep();

    bool m_lending = false;
    QMap<QWebSocket *, Peer> m_peers;
    int m_tokens = 0;
    QJsonObject m_lastStatus;
    QStringList m_routed;
    bool m_dropOnRead = false;
    qint64 m_stalledUntil = 0;
    // The scripted borrower.
    QString m_borrowToken = QStringLiteral("borrower-9d2e");
    QByteArray m_borrowKey;
    QJsonValue m_borrowSamv;
    QJsonObject m_borrowResult;
    QList<QByteArray> m_cardFrames;
    std::unique_ptr<readersim::ReaderSimulator> m_card;
    // The script.
    QStringList m_script;
    int m_scriptAt = 0;
    int m_expectFrom = 0;
    QTimer *m_scriptTimer = nullptr;
    qint64 m_expectUntil = 0;

    QWebSocketServer *m_server = nullptr;
    bool m_tls = false;
    QList<QWebSocket *> m_sockets;
    Relay m_relay = Relay::Full;
    int m_cardDelayMs = 0;
    Split m_split = Split::None;
    QJsonValue m_loginResult = 0;
    QJsonValue m_serverResult = 0;
    QJsonValue m_bindResult = 0;
    QJsonValue m_messageResult = absent();
    QJsonValue m_readResult = 0;
    QJsonValue m_samvId = 12;
    QJsonObject m_parsed;
    quint8 m_readStatus = 0x90;
    bool m_readFp = false;
    int m_separateStage = 0;
    int m_separateFrames = 0;
    QString m_silentOn;
    QString m_sessionToken = QStringLiteral("session-4f1c9a7e");
    QString m_deviceToken = QStringLiteral("device-b82d33f0");
    QByteArray m_text;
    QByteArray m_photo;
    QStringList m_received;
    int m_accepted = 0;
    int m_lastCloseCode = -1;

    std::shared_ptr<Cache> m_cache;
    std::shared_ptr<PassportCache> m_passports = std::make_shared<PassportCache>();
    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<QSettings> m_cacheSettings;
    std::unique_ptr<Olvanto::HttpRequestHandler> m_cacheHandler;
    std::unique_ptr<Olvanto::HttpListener> m_cacheListener;
};

} // namespace cloudsim
