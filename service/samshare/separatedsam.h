#pragma once

// The terminal side of SAM sharing. It logs in to every management server of `cms_url` (one
// WebSocket connection each; no port is opened here), reports the state of the shared SAMs, and
// lends them to remote borrowers: relayed bindings through SEND_MESSAGE envelopes (BINDSAMV,
// QORDEP, PREREAD, UNBINDSAMV) and direct bindings with a session key (BIND_SAM, READ_CARD,
// READ_MSG). Only readers whose version starts with "DU8000(RER)" are shared, each wrapped in a
// SAMVDevice.
//
// One dialogue per SAM: a direct binding replaces (and deletes) an earlier direct client of the
// same SAM; a relayed binding skips a SAM whose direct client was active within bindMaxTime;
// direct frames for a SAM bound to a relayed client are refused with 102; a removed reader takes
// its direct client along.

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTime>
#include <QTimer>

#include "service/samshare/remoteclient.h"
#include "service/samshare/samvdevice.h"

class BackendInterface;
class QSettings;
class ZVDevice;

class SeparatedSAM : public QObject {
    Q_OBJECT
public:
    static constexpr int kRestartExitCode = 773;
    static constexpr int kUpdateExitCode = 777;

    // `settings` is positioned in the group sam_decoder.
    SeparatedSAM(QSettings *settings, QObject *parent = nullptr);
    ~SeparatedSAM() override;

    QJsonObject getSamStatus();
    QList<SAMVDevice *> sharedSams() const;
    QList<BackendInterface *> connections() const { return m_connections; }
    RemoteClient *directClient(quint32 samvNum) const { return m_clients.value(samvNum).data(); }
    SAMVDevice *findDeviceBySamvId(quint32 samvNum) const;
    QString mac() const { return m_mac; }
    int statusTimerRemaining() const;
    // The session cipher's initialisation vector (setting des_iv, 16 hexadecimal digits).
    quint64 desIv() const { return m_desIv; }
    // The process-wide round-robin counter of direct bindings.
    static quint32 &bindCounter();

public slots:
    void onDeviceInserted(ZVDevice *device);
    void onDeviceRemoved(ZVDevice *device);
    void slotServerJsonMessage(const QJsonObject &msg);
    void slotBackendConnected();
    void slotBackendDisconnected();
    void onSamStateChanged(SAMVDevice::SAMState state);
    void checkDevice();
    void sendStatusToAllCMS();
    void sendStatusToAllCMSDuration(int delayMs);

    // For tests and the fuzz target: a message as if `connection` had sent it.
    void handleServerMessage(const QJsonObject &msg, BackendInterface *connection);

private:
    void sendLogin(BackendInterface *connection);
    void replyStatus(BackendInterface *connection);
    void sendStatusToCMS(int escapeMs);
    void handle_BIND_SAM(const QJsonObject &msg, BackendInterface *connection);
    void handle_READ(const QJsonObject &msg, BackendInterface *connection, bool readCard);
    void handleClientMessage(const QString &from, const QJsonObject &inner, BackendInterface *connection);
    void handleControl(const QJsonObject &msg);
    bool directReadActive(quint32 samvNum, int withinMs) const;
    int settingMs(const char *key, int defaultValue) const;
    void removeDirectClient(quint32 samvNum);

    QSettings *m_settings;
    QMap<ZVDevice *, QPointer<SAMVDevice>> m_devices;
    QMap<quint32, QPointer<RemoteClient>> m_clients;
    QStringList m_samIds;
    int m_relayIndex = 0;
    QTimer *m_checkTimer = nullptr;
    QTimer m_statusTimer;
    QTime m_lastStatus = QTime(0, 0);
    QString m_mac;
    QList<BackendInterface *> m_connections;
    quint64 m_desIv = 0;
};
