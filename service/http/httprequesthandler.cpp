/*
 * Supplies the fallback for a handler that does not override service(): it logs the request's
 * method, path and version, then answers 501, with the status set before the first write.
 */
#include "service/http/httprequesthandler.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

namespace Olvanto {

HttpRequestHandler::HttpRequestHandler(QObject *parent)
    : QObject(parent)
{
}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest &request, HttpReply &reply)
{
    qCritical("HttpRequestHandler: you need to override the service() function");
    qDebug("HttpRequestHandler: request=%s %s %s", request.method().constData(),
           request.path().constData(), request.version().constData());
    reply.setStatus(501, "not implemented");
    reply.write("501 not implemented", true);
}

} // namespace Olvanto
