#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class QUsbDevicePrivate;
class QUsbTransfer;

// One USB device opened through libusb. Each device owns a libusb context and an event thread
// of its own, so the completions of its transfers arrive independently of every other device.
class QUsbDevice : public QObject {
    Q_OBJECT
public:
    typedef quint8 LogLevel;
    typedef quint8 Endpoint;

    // Vendor and product id with bus number and device address.
    struct Id {
        quint16 pid = 0;
        quint16 vid = 0;
        quint8 bus = 0;
        quint8 port = 0;  // device address on the bus

        Id() = default;
        Id(quint16 productId, quint16 vendorId, quint8 busNumber = 0, quint8 address = 0)
            : pid(productId), vid(vendorId), bus(busNumber), port(address)
        {
        }
        bool operator==(const Id &other) const
        {
            return pid == other.pid && vid == other.vid && bus == other.bus && port == other.port;
        }
        bool operator!=(const Id &other) const { return !(*this == other); }
        // "V0x%1:P0x%2 B-%4 A-%3": ids in four lower-case hex digits, address in two decimals.
        QString toString() const;
    };
    typedef QList<Id> IdList;

    // Configuration value, interface number and alternate setting to use.
    struct Config {
        quint8 config = 1;
        quint8 interface = 0;
        quint8 alternate = 0;
        bool operator==(const Config &other) const
        {
            return config == other.config && interface == other.interface && alternate == other.alternate;
        }
    };
    typedef QList<Config> ConfigList;

    enum DeviceSpeed : qint8 {
        unknownSpeed = -1,
        lowSpeed = 0,
        fullSpeed = 1,
        highSpeed = 2,
        superSpeed = 3,
        superSpeedPlus = 4,
    };
    Q_ENUM(DeviceSpeed)

    // libusb's error numbers.
    enum DeviceStatus : qint8 {
        statusOK = 0,
        statusIoError = -1,
        statusInvalidParam = -2,
        statusAccessDenied = -3,
        statusNoSuchDevice = -4,
        statusNotFound = -5,
        statusBusy = -6,
        statusTimeout = -7,
        statusOverflow = -8,
        statusPipeError = -9,
        statusInterrupted = -10,
        statusNoMemory = -11,
        statusNotSupported = -12,
        statusUnknownError = -99,
    };
    Q_ENUM(DeviceStatus)

    Q_PROPERTY(LogLevel logLevel READ logLevel WRITE setLogLevel)
    Q_PROPERTY(QUsbDevice::Id id READ id WRITE setId)
    Q_PROPERTY(QUsbDevice::Config config READ config WRITE setConfig)
    Q_PROPERTY(quint16 pid READ pid)
    Q_PROPERTY(quint16 vid READ vid)
    Q_PROPERTY(quint16 timeout READ timeout WRITE setTimeout)
    Q_PROPERTY(DeviceSpeed speed READ speed)
    Q_PROPERTY(DeviceStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectionChanged)

    explicit QUsbDevice(QObject *parent = nullptr);
    ~QUsbDevice() override;

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    Id id() const;
    void setId(const Id &id);
    Config config() const;
    void setConfig(const Config &config);
    quint16 pid() const;
    quint16 vid() const;
    quint16 timeout() const;
    void setTimeout(quint16 msecs);
    DeviceSpeed speed() const;
    DeviceStatus status() const;
    bool isConnected() const;

    // Stores a libusb error as the device's status and announces a change.
    void handleUsbError(int status);
    QString statusString() const;
    static QString statusText(DeviceStatus status);

    // Lists the present devices (see the discovery class): in cardhub only the supported
    // readers, each once; elsewhere every device. False when libusb cannot list.
    static bool getDevices(IdList &list);

    // Registers the USB types with Qt's meta-type system (done by the constructors).
    static void registerMetaTypes();

public slots:
    // 0 on success; -1 already connected, -2 no such device, -3 configuration failed,
    // -4 claim failed, or libusb's code.
    int open();
    void close();

signals:
    void statusChanged(QUsbDevice::DeviceStatus status);
    void connectionChanged(bool connected);

private:
    friend class QUsbTransfer;
    friend class QUsbTransferPrivate;
    friend class QUsbDevicePrivate;
    std::unique_ptr<QUsbDevicePrivate> d;
};

Q_DECLARE_METATYPE(QUsbDevice::Id)
Q_DECLARE_METATYPE(QUsbDevice::Config)
