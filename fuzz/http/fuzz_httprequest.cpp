// Feeds arbitrary bytes to the HTTP request parser the way a connection handler does: in pieces
// of a size taken from the input, one request after another on the same bytes, with small size
// limits so that every refusal path is reached. Each complete request is read through every
// accessor a request handler uses.

#include "service/http/httprequest.h"

#include <QBuffer>
#include <QFile>

#include <cstdint>
#include <memory>

using Olvanto::HttpRequest;

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

void readEverything(const HttpRequest &request)
{
    volatile int sink = 0;
    sink = sink + request.method().size() + request.path().size() + request.version().size()
           + request.body().size() + request.header("Content-Type").size()
           + request.header("connection").size() + request.parameter("param").size()
           + request.parameter("callback").size() + request.rawPath().size();
    if (QFile *file = request.uploadedFile("file"))
        sink = sink + int(file->size());
    (void)sink;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool silenced = (qInstallMessageHandler(quiet), true);
    (void)silenced;
    if (size < 2)
        return 0;
    const int piece = 1 + data[0] % 97;
    // Large enough for a request that passes the header-field limit in its low nibble.
    const qint64 maxRequestSize = 64 + (data[1] & 0x0F) * 1024;
    const qint64 maxMultiPartSize = 32 + (data[1] >> 4) * 1024;
    const QByteArray input(reinterpret_cast<const char *>(data) + 2, int(size - 2));

    std::unique_ptr<HttpRequest> request;
    for (int offset = 0; offset < input.size(); offset += piece) {
        QBuffer buffer;
        buffer.setData(input.mid(offset, piece));
        buffer.open(QIODevice::ReadOnly);
        while (buffer.bytesAvailable() > 0) {
            if (!request)
                request.reset(new HttpRequest(maxRequestSize, maxMultiPartSize));
            const qint64 before = buffer.bytesAvailable();
            const HttpRequest::State state = request->state();
            request->readFromSocket(&buffer);
            if (request->state() == HttpRequest::Aborted)
                return 0; // the connection would be closed here
            if (request->state() == HttpRequest::Complete) {
                readEverything(*request);
                request.reset();
            } else if (buffer.bytesAvailable() == before && request->state() == state) {
                __builtin_trap(); // a read step that takes nothing would spin the handler
            }
        }
    }
    (void)HttpRequest::percentDecode(input);
    return 0;
}
