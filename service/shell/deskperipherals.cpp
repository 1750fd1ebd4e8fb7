#include "service/shell/deskperipherals.h"

#include "os/module.h"
#include "platform/zvdevice.h"
#include "readers/cardreader.h"
#include "service/features/documentcamera.h"
#include "service/features/liveness.h"
#include "service/features/recorder.h"
#include "service/features/signaturecapture.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/shell/jsonp.h"
#include "service/shell/readerserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardPaths>
#include <QWebSocket>

namespace {

using Olvanto::HttpReply;
using Olvanto::HttpRequest;

int numberParameter(const HttpRequest &request, const char *name)
{
    bool ok = false;
    const int value = request.parameter(name).trimmed().toInt(&ok);
    return ok ? value : 0;
}

void answer(const HttpRequest &request, HttpReply &reply, const QJsonObject &object)
{
    reply.write(jsonpBody(QJsonDocument(object).toJson(QJsonDocument::Indented), request.parameter("callback")), true);
}

// Beside the program, as the service has always kept them; for an installed program in its state
// directory, and where the program's directory is read-only, in the service's own data directory.
QString writableProgramSubdir(const QString &name)
{
    const QString programDir = os::programDataDirectory(QCoreApplication::applicationName());
    if (os::installedProgram() || QFileInfo(programDir).isWritable())
        return programDir + QLatin1Char('/') + name;
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QLatin1Char('/') + name;
}

} // namespace

void installDeskPeripherals(ReaderServer *server)
{
    {
        // The camera's photograph files: the `camera` group's `folder`, else a private folder of
        // the service's own (never a fixed folder at the root shared by every user).
        QSettings settings(server->configFile(), QSettings::IniFormat);
        const QString folder = settings.value(QStringLiteral("camera/folder")).toString();
        if (!folder.isEmpty())
            CameraLibrary::instance().setFolder(folder);
    }
    auto *camera = new DocumentCamera(server);
    QObject::connect(server, &ReaderServer::readGpy, camera, &DocumentCamera::onreadGpy);
    QObject::connect(camera, &DocumentCamera::sendGpyztdMsg, server, &ReaderServer::sendGpyztdMsg);
    QObject::connect(camera, &DocumentCamera::sendGphotoMsg, server, &ReaderServer::sendGphotoMsg);
    QObject::connect(camera, &DocumentCamera::sendLivenessPhoto, server, &ReaderServer::sendLivenessPhoto);
    LivenessDetection::Hooks faceHooks;
    faceHooks.send = [server](QWebSocket *socket, const QString &text) { emit server->sendReaderMsg(socket, text); };
    auto *liveness = new LivenessDetection(camera, server->configFile(), faceHooks, server);
    server->setReaderCommand(QStringLiteral("liveness_detection"),
                             [liveness](const QPointer<QWebSocket> &socket, const QJsonObject &, QJsonObject reply) {
                                 if (socket)
                                     liveness->request(socket.data(), reply);
                             });
    server->setHttpFeature("/openVideo", [](HttpRequest &request, HttpReply &reply, bool) {
        answer(request, reply,
               DocumentCamera::openVideo(numberParameter(request, "cameraType"), numberParameter(request, "videoFrameW"),
                                         numberParameter(request, "viderFrameH")));
    });
    server->setHttpFeature("/takePhoto", [](HttpRequest &request, HttpReply &reply, bool) {
        answer(request, reply,
               DocumentCamera::takePhoto(numberParameter(request, "cameraType"), numberParameter(request, "cut")));
    });
    server->setHttpFeature("/closeVideo", [](HttpRequest &request, HttpReply &reply, bool) {
        answer(request, reply, DocumentCamera::closeVideo());
    });

    // The signing program stays beside the service, where it is installed with its settings and
    // leaves its files; for an installed service in its state directory.
    auto *signature = new SignatureCapture(writableProgramSubdir(QStringLiteral("sign")), server);
    QObject::connect(server, &ReaderServer::readSxp, signature, &SignatureCapture::onreadSxp);
    QObject::connect(signature, &SignatureCapture::sendSxbztdMsg, server, &ReaderServer::sendSxbztdMsg);
    server->setHttpFeature("/openSign", [signature](HttpRequest &request, HttpReply &reply, bool) {
        answer(request, reply, signature->httpOpenSign(request.parameter("pdfData")));
    });
    server->setHttpFeature("/getSign", [signature](HttpRequest &request, HttpReply &reply, bool) {
        answer(request, reply, signature->httpGetSign());
    });

    Recorder::Hooks hooks;
    hooks.deviceCheck = [server](QJsonObject &reply) { return server->scanCode(reply); };
    hooks.recorderCommand = [server](quint8 start) {
        // The recorder command shares the reader with card reads: it takes the same slot.
        CardReadSlot slot;
        if (!slot.acquired())
            return Recorder::Ack::Busy;
        return Recorder::sendRecorderCommand(server->currentDevice().data(), start) ? Recorder::Ack::Acknowledged
                                                                                   : Recorder::Ack::NotAcknowledged;
    };
    hooks.openDevice = [server] {
        // A card read in progress holds the device open already; it is not disturbed.
        CardReadSlot slot;
        const QSharedPointer<ZVDevice> device = server->currentDevice();
        if (slot.acquired() && device)
            device->openDevice();
    };
    // Emitted on the recorder's thread; the connection hands it to the server's thread, where
    // the socket is checked against the connected clients.
    hooks.send = [server](QWebSocket *socket, const QString &text) { emit server->sendReaderMsg(socket, text); };
    auto *recorder = new Recorder(writableProgramSubdir(QStringLiteral("record")), hooks, server);
    for (const QString &cmd : Recorder::commands())
        server->setReaderCommand(cmd, [recorder](const QPointer<QWebSocket> &socket, const QJsonObject &request,
                                                 QJsonObject reply) { recorder->handle(socket.data(), request, reply); });
}
