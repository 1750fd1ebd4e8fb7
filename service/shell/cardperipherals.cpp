/*
 * Connects the smart-card, passport and identity features to the local server by registering
 * closures for HTTP paths and reader commands. The HTTP handlers and the ICCID command share one
 * smart-card session, while the passport and identity commands look up a reader on the server at
 * the moment they run. HTTP answers leave through the reply object, with optional JSONP wrapping;
 * command answers leave through the server's sendReaderMsg signal, addressed to the asking socket.
 */
#include "service/shell/cardperipherals.h"

#include "platform/zvdevice.h"
#include "service/features/netidentity.h"
#include "service/features/passport.h"
#include "service/features/smartcard.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/shell/blescan.h"
#include "service/shell/devicecontroller.h"
#include "service/shell/jsonp.h"
#include "service/shell/readerserver.h"
#include "readers/cardreader.h"

#include <QJsonDocument>
#include <QWebSocket>

namespace {

using Olvanto::HttpReply;
using Olvanto::HttpRequest;

QString indented(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)); }

} // namespace

void installCardPeripherals(ReaderServer *server)
{
    // The handlers capture this pointer by value, so the session lives until the last of them is
    // gone. It gets two lookups instead of a device, because the reader can change between
    // requests.
    auto session = QSharedPointer<SmartCardSession>::create([server] { return server->bluetoothDevice(); },
                                                           [server] { return server->currentDevice(); });
    for (const QByteArray path : {"/readICCID", "/readIMSI", "/SendVqApdu", "/listCard", "/api/device/ListCard",
                                  "/api/device/ConnectCard", "/api/device/TransmitCard", "/api/device/DisconnectCard",
                                  "/writeIMSI", "/writeSMSC"}) {
        server->setHttpFeature(path, [session, path](HttpRequest &request, HttpReply &reply, bool readerBusy) {
            // Captures the request by reference, so it may be used only during this call.
            const auto parameter = [&request](const QByteArray &name) { return request.parameter(name); };
            SmartCardSession::HttpAnswer a;
            if (path == "/writeIMSI" || path == "/writeSMSC") {
                // The SIM writes use the maker's reader: they run holding the read-in-progress slot.
                QMutexLocker lock(&session->lock());
                a = path == "/writeIMSI" ? session->writeIMSI(parameter, readerBusy)
                                         : session->writeSMSC(parameter, readerBusy);
            } else {
                // These paths run without taking the session lock here, and readerBusy is not
                // passed on to them.
                a = session->servePath(path, parameter, request.body());
            }
            reply.setStatus(a.status, a.reason);
            for (const auto &h : a.headers)
                reply.setHeader(h.first, h.second);
            reply.write(jsonpBody(QJsonDocument(a.reply).toJson(QJsonDocument::Indented), a.callback), true);
        });
    }
    server->setReaderCommand(QStringLiteral("readICCID"),
                             [server, session](const QPointer<QWebSocket> &socket, const QJsonObject &, QJsonObject reply) {
                                 // The QPointer turns null once the client's socket is destroyed,
                                 // so the signal can carry a null socket.
                                 emit server->sendReaderMsg(socket.data(), indented(session->readIccidCommand(reply)));
                             });
    server->setReaderCommand(QStringLiteral("readPassport"),
                             [server](const QPointer<QWebSocket> &socket, const QJsonObject &request, QJsonObject) {
                                 // A Bluetooth reader takes precedence; the USB reader is
                                 // considered only when there is none. The local shared pointer
                                 // keeps the chosen device alive while its raw pointer is in use
                                 // below.
                                 QSharedPointer<ZVDevice> device = server->bluetoothDevice();
                                 if (!device) {
                                     device = server->currentDevice();
                                     // The vendor-SDK reader cannot read passports.
                                     if (device && device->vendorId() == 0x0400 && device->productId() == 0xC35A)
                                         device = DeviceController::openPassportDevice();
                                 }
                                 const QByteArray text = readPassportText(request, device.data());
                                 emit server->sendReaderMsg(socket.data(), QString::fromUtf8(text));
                             });
    // Builds the handler for both identity commands: card true verifies with the network identity
    // card, false with the request's codeData. The flag is copied into the inner closure, which
    // outlives this function.
    auto identity = [server](bool card) {
        return [server, card](const QPointer<QWebSocket> &socket, const QJsonObject &request, QJsonObject reply) {
            // A non-empty text from scanCode is the complete answer and ends the command before
            // the device is used.
            const QString noDevice = server->scanCode(reply);
            if (!noDevice.isEmpty()) {
                emit server->sendReaderMsg(socket.data(), noDevice);
                return;
            }
            const QSharedPointer<ZVDevice> device = server->currentDevice();
            const QByteArray picture = request.value(QStringLiteral("pic")).toString().toUtf8();
            const QString text = card ? verifyNetIdCard(device.data(), reply, picture)
                                      : scanCodeCommand(device.data(), reply,
                                                        request.value(QStringLiteral("codeData")).toString().toUtf8(), picture);
            emit server->sendReaderMsg(socket.data(), text);
        };
    };
    installBleScan(server);
    server->setReaderCommand(QStringLiteral("VerifySIMID"), identity(false));
    server->setReaderCommand(QStringLiteral("verifyNetIdCard"), identity(true));
}
