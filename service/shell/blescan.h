#pragma once

// Bluetooth reader discovery for the reader WebSocket API: "start_scan_ble" runs a device
// discovery for a bounded time, keeps the devices whose names mark them as the maker's readers
// in the server's map (ReaderServer::bleDevices, listed by "get_ble_list") and reports the list
// once, to the client that started the scan; "stop_scan_ble" stops a running discovery.
//
// The discovery itself sits behind BleDiscoveryAgent, so tests drive a scan without a radio;
// the service uses Qt Bluetooth's agent. Application thread only.

#include <QBluetoothDeviceInfo>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
class QWebSocket;
class ReaderServer;

// The seam in front of QBluetoothDeviceDiscoveryAgent: the same signals, reduced to what a scan
// needs. `errorOccurred` carries the agent's error text.
class BleDiscoveryAgent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

signals:
    void deviceDiscovered(const QBluetoothDeviceInfo &info);
    void finished();
    void canceled();
    void errorOccurred(const QString &text);
};

// Qt Bluetooth's agent on the default adapter.
BleDiscoveryAgent *createQtBleDiscoveryAgent(QObject *parent);

class BleScanner : public QObject {
    Q_OBJECT
public:
    // Takes `agent` (made with createQtBleDiscoveryAgent when null) as its child.
    BleScanner(ReaderServer *server, BleDiscoveryAgent *agent = nullptr);

    void startScanBle(const QPointer<QWebSocket> &socket, int timeoutSec, const QString &cmd);
    void stopScanBle();

    // A timeout below 1 or above 299 seconds scans for 20.
    static int scanSeconds(int timeoutSec);
    // Whether a device name marks one of the maker's readers (prefix, any case).
    static bool isReaderName(const QString &name);

    BleDiscoveryAgent *agent() const { return m_agent; }

private:
    void onDeviceDiscovered(const QBluetoothDeviceInfo &info);
    void onError(const QString &text);
    void bleListReply(const QPointer<QWebSocket> &socket, const QString &cmd);

    ReaderServer *m_server;
    BleDiscoveryAgent *m_agent;
    QTimer *m_timer = nullptr;
    bool m_reported = false;
    // The end-of-scan connections of the running scan; a new scan drops only these.
    QList<QMetaObject::Connection> m_replyConnections;
};

// Installs "start_scan_ble" and "stop_scan_ble" on the server; returns the scanner (a child of
// the server).
BleScanner *installBleScan(ReaderServer *server, BleDiscoveryAgent *agent = nullptr);
