#pragma once

// cardhub's local API object. It is the request handler of the embedded HTTP server (`service`,
// the HTTP API), the owner of the four local WebSocket servers (35561 reader commands, 34256
// document camera, 34257 camera frame push, 32561 signature), the keeper of the map from the
// reader devices the device controller announces to the card readers made for them, and the
// holder of what the feature handlers share.
//
// Threads. The object, its WebSocket servers and sockets and every card reader live on the
// application thread, where all its slots run. `service` runs on the HTTP connection threads, many
// at once; from there it reaches shared state only through getCardReader (the device map under
// its mutex, which is never held during a read), the Bluetooth reader and the current device
// (each under the same lock), and the process-wide read-in-progress flag (CardReadSlot). The HTTP
// listeners accept and refuse connections in threads of their own: a card read's frames and its
// step timer pass through the application thread, which a flood of connections must not fill.
// The WebSocket servers, and the `readerzb` listener when its group has no `host` of its own,
// listen on the `reader` group's `host` when it is set, as the listener does.
//
// Lifetimes. Devices and card readers are handed out as shared pointers: a reader whose device
// is unplugged while an HTTP thread or a WebSocket command reads with it stays alive, with its
// device, until that read has returned; the read then ends with the reader's own error. The last
// reference deletes both, deferred, on the application thread. The destructor deletes the HTTP
// listeners first (they join their connection threads) and the WebSocket servers next, so no
// request is still running when the rest goes.
//
// Features. The HTTP paths and reader commands of the service's peripherals (smart cards and SIM,
// camera, signature, recorder, passports, network identity, Bluetooth discovery, liveness) are
// answered by handlers that their own code installs with setHttpFeature and setReaderCommand,
// before the server is announced any device. A path without an installed handler is answered as
// an unknown path (404); a reader command without one gets no reply, as an unknown command.

#include "service/http/httprequesthandler.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

class CardReader;
class QJsonArray;
class QSettings;
class QWebSocket;
class QWebSocketServer;
class ZVDevice;

namespace Olvanto {
class HttpListener;
class HttpReply;
class HttpRequest;
class StaticFileController;
} // namespace Olvanto

// The process-wide read-in-progress flag, shared by every card read of the HTTP API and of the
// reader WebSocket: of two reads that start together exactly one gets the slot, the other is
// answered "device busy" without touching a reader. The slot is released when the object goes
// (also when the read throws) or earlier by release().
class CardReadSlot {
public:
    CardReadSlot();
    ~CardReadSlot();
    CardReadSlot(const CardReadSlot &) = delete;
    CardReadSlot &operator=(const CardReadSlot &) = delete;

    bool acquired() const { return m_acquired; }
    void release();

    // Whether some read holds the slot now.
    static bool taken();

private:
    bool m_acquired = false;
};

class ReaderServer : public Olvanto::HttpRequestHandler {
    Q_OBJECT
public:
    static constexpr quint16 kReaderPort = 35561;
    static constexpr quint16 kCameraPort = 34256;
    static constexpr quint16 kFramePushPort = 34257;
    static constexpr quint16 kSignaturePort = 32561;
    // The largest WebSocket message a client may send (the largest commands carry an image in
    // Base64); a larger one closes that client's connection.
    static constexpr qint64 kMaxIncomingMessage = 8 * 1024 * 1024;

    // A feature's HTTP path: answers the request; the header "ngq" is already set. `readerBusy`:
    // the path holds the reader (readeraccess.h) and another read holds it now; the feature
    // then answers "busy" without touching the reader. Otherwise a path that holds the reader
    // runs holding the read-in-progress slot.
    using HttpFeature =
        std::function<void(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, bool readerBusy)>;
    // A feature's reader command: `reply` holds "cmd"; the handler answers through
    // sendReaderMsg (or not at all). `socket` may close while the handler waits. Whether the
    // command may reach the reader is decided before it is called (readeraccess.h): a
    // handler that reaches the reader runs holding the read-in-progress slot and never takes
    // it itself.
    using ReaderCommand = std::function<void(const QPointer<QWebSocket> &socket, const QJsonObject &request,
                                             QJsonObject reply)>;

    // readerSettings and readerzbSettings: the configuration positioned in the groups `reader`
    // and `readerzb`; not owned, read here once.
    ReaderServer(QSettings *readerSettings, QSettings *readerzbSettings, QObject *parent = nullptr);
    ~ReaderServer() override;

    // The HTTP API.
    void service(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply) override;

    // The reader for an API request: the Bluetooth reader when one was opened by command, else
    // the reader of the device map's first entry. False (and *reader cleared) when there is none.
    bool getCardReader(QSharedPointer<CardReader> *reader);
    void setDeviceReader(const QSharedPointer<ZVDevice> &device, const QSharedPointer<CardReader> &reader);
    // The device announced last, security modules for SAM sharing ("DU8000(RER)") excepted;
    // none after any removal.
    QSharedPointer<ZVDevice> currentDevice() const;
    // The Bluetooth reader opened by "open_ble_device" (also when its open failed); none before.
    QSharedPointer<ZVDevice> bluetoothDevice() const;
    // The readers of the device map, in the map's order.
    QList<QSharedPointer<CardReader>> cardReaders() const;

    // The "no device" check before a device command: empty when a current device exists;
    // otherwise fills `reply` with the "设备未连接" members and returns it as indented JSON.
    QString scanCode(QJsonObject &reply) const;

    // Installs a feature's handler for an HTTP path of the fixed path list or a reader command
    // of the command table (see the class comment).
    void setHttpFeature(const QByteArray &path, HttpFeature handler);
    void setReaderCommand(const QString &cmd, ReaderCommand handler);

    // The entry points, as the dispatchers find them: the HTTP paths of the route table (a path
    // that ends in "/" stands for the prefix it names) and the reader commands, built-in and
    // installed by features.
    static QList<QByteArray> httpPaths();
    QStringList readerCommands() const;

    // The configuration file the server's settings were read from (the one the service found).
    QString configFile() const;

    // The application parameter map handed to a reader before a WebSocket card read.
    QVariantMap appParams() const { return m_appParams; }

    // The listeners (none when the `reader` port is not above 0), for the server's users.
    Olvanto::HttpListener *readerListener() const { return m_listener; }
    Olvanto::HttpListener *readerzbListener() const { return m_listenerZb; }

    // The cloud service's HTTP address for the configured cloud address, followed by `path`.
    static QString setHttpAddress(const QString &path);
    // Base64 as the signature document uses it (line breaks skipped, foreign characters as 0).
    static QByteArray decodeBase64(const QByteArray &text);
    // Decodes `base64` and writes the bytes to `fileName` (created or truncated).
    static bool writeBase64File(const QByteArray &base64, const QString &fileName);
    // The IMSI as the SIM write needs it: 15 digits get "809" in front, any length but 18 (after
    // that) empties the text, then the characters are swapped pairwise.
    static void formatImsiForSim(QString &text);

signals:
    void openSign(QString path);
    void readerMsg(QWebSocket *socket, QString msg);
    void readGpy(QString msg);
    void readSxp(QString msg);
    void sendReaderMsg(QWebSocket *socket, QString text);
    void sendGpyztdMsg(QString text);
    void sendGphotoMsg(QString text);
    void sendSxbztdMsg(QString text);
    void sendLivenessMsg(QString text);
    void sendLivenessPhoto(QString text);

public slots:
    void onDeviceInserted(QSharedPointer<ZVDevice> device);
    void onDeviceRemoved(QSharedPointer<ZVDevice> device);
    void onNewConnectionReader();
    void onNewConnectionGpyztd();
    void onNewConnectionGphoto();
    void onNewConnectionSxbztd();
    void onreaderMsg(QWebSocket *socket, QString msg);
    void sendReaderMsgSlot(QWebSocket *socket, QString text);

private:
    struct DeviceEntry {
        QSharedPointer<ZVDevice> device;
        QSharedPointer<CardReader> reader;
    };
    // The read-in-progress slot of a request or command that holds the reader (taken by the
    // dispatcher; empty for the others).
    using ReaderSlot = std::optional<CardReadSlot>;

    struct Route;
    struct BuiltInCommand {
        const char *cmd;
        QString (*run)(ReaderServer &server, const QJsonObject &request, const QJsonObject &reply, ReaderSlot &slot);
    };
    static const std::vector<BuiltInCommand> &builtInCommands();
    static const std::vector<Route> &routes();

    // A card reader owned by a shared pointer that also keeps its device alive; the last
    // reference deletes the reader (deferred) before the device.
    static QSharedPointer<CardReader> shareReader(CardReader *reader, const QSharedPointer<ZVDevice> &device);
    // The `reader` group's `host`: the address every port of the local API binds (empty: all).
    QString listenHost() const;
    QWebSocketServer *createServer(const QString &name, quint16 port);
    // Takes the server's next pending connection into `clients` (and logs it); null when none.
    QWebSocket *acceptClient(QWebSocketServer *server, QList<QPointer<QWebSocket>> &clients, const char *logFormat);
    void forgetClient(QList<QPointer<QWebSocket>> &clients, QWebSocket *socket);
    void forwardReaderPush(const QString &text);

    // HTTP paths (the card and reader paths; the rest go to features). `slot` is the one the
    // dispatcher took for a path that holds the reader; such a path answers "busy" when it is
    // not acquired and may release it once its reader has answered.
    void readCardNo(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void readIDCard(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void getCardReaderList(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void wltUnpack(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void unpackWlt(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void getReaderInfo(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void readDev(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void staticFiles(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void apiReadCard(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    void readCard(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply, ReaderSlot &slot);
    bool runFeature(const QByteArray &path, Olvanto::HttpRequest &request, Olvanto::HttpReply &reply,
                    bool readerBusy);

    // After a read: whether the cloud card cache answered it with the card now in *card. A card
    // from the cache is a successful read: the reader's flag is cleared and a reader of an
    // extended model is told of the success, as after a read of the card itself.
    static bool takeCachedCard(CardReader &reader, QJsonObject *card);

    // Reader commands. `reply` holds the request's "cmd".
    // Empty when the command `cmd` may run now; otherwise the answer it gets instead (no device,
    // or the busy object in its own members). A command that reaches the reader runs holding
    // `slot`, which the command may release once it is done with the reader.
    QString admitReaderCommand(const QString &cmd, QJsonObject &reply, ReaderSlot &slot);
    // "read_card_info" with the slot the dispatcher took for it.
    QString readCardInfo(ReaderSlot &slot);
    bool openBleDevice(const QString &address);
    void closeBleDevice();
    QJsonArray bleList() const;

    QVariantMap m_appParams;
    QMap<ZVDevice *, DeviceEntry> m_devices;
    mutable QMutex m_mapMutex;
    Olvanto::HttpListener *m_listener = nullptr;
    Olvanto::HttpListener *m_listenerZb = nullptr;
    QSettings *m_readerSettings = nullptr;
    QVariantMap m_readerParams;
    Olvanto::StaticFileController *m_staticFiles = nullptr;
    QWebSocketServer *m_readerServer = nullptr;
    QWebSocketServer *m_cameraServer = nullptr;
    QWebSocketServer *m_framePushServer = nullptr;
    QWebSocketServer *m_signatureServer = nullptr;
    QList<QPointer<QWebSocket>> m_readerClients;
    QList<QPointer<QWebSocket>> m_cameraClients;
    QList<QPointer<QWebSocket>> m_framePushClients;
    QList<QPointer<QWebSocket>> m_signatureClients;
    QPointer<QWebSocket> m_framePushClient;

    // Guarded by m_stateMutex: read from HTTP threads, changed on the application thread.
    mutable QMutex m_stateMutex;
    QSharedPointer<ZVDevice> m_currentDevice;
    QSharedPointer<ZVDevice> m_bleDevice;
    QSharedPointer<CardReader> m_bleReader;

public:
    // The Bluetooth readers discovery found, by address: name and signal strength. Filled by
    // Bluetooth discovery; listed by "get_ble_list". Application thread only.
    struct BleEntry {
        QString name;
        int rssi = 0;
    };
    QMap<QString, BleEntry> bleDevices;

private:
    // The features' handlers; installed before serving, read by every request under the lock.
    mutable QMutex m_featureMutex;
    QMap<QByteArray, HttpFeature> m_httpFeatures;
    QMap<QString, ReaderCommand> m_readerCommands;
};
