#pragma once

#include <QObject>

namespace Olvanto {

class HttpRequest;
class HttpReply;

// The interface between the HTTP server and the code that answers requests. One handler object
// serves every connection of its listener, from the connection handlers' threads at once, so an
// implementation guards whatever state it shares between calls.
class HttpRequestHandler : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    // Called once for each complete request, in the thread of the connection handler that read
    // it. The reply is new and already says "Connection: close" when the client asked to close
    // or spoke HTTP/1.0. Status and headers go before the first write; a reply left without its
    // last part is finished by the connection handler.
    virtual void service(HttpRequest &request, HttpReply &reply);
};

} // namespace Olvanto
