#pragma once

// cardhub's service object: names the service and, when it starts, builds the objects that do
// the work in a fixed order: logging, the device controller, SAM sharing and the local API.
// When the event loop has ended it tears them down in the reverse order, so that the listeners
// and their threads are gone before the devices and settings they use.

#include "service/shell/qtservice.h"

#include <QCoreApplication>
#include <QPointer>

class DeviceController;
class QSettings;

class Startup : public QtService<QCoreApplication> {
public:
    static constexpr const char *kVersion = "3.0.9.0";

    Startup(int argc, char **argv);
    ~Startup() override;

protected:
    void start() override;
    void stop() override;
    int executeApplication() override;

private:
    void tearDown();

    QPointer<DeviceController> m_controller;
    // The local API server and the SAM-sharing terminal, once they exist, join this list ahead
    // of the controller: teardown deletes in the list's order.
    QList<QPointer<QObject>> m_workers;
};
