/*
 * Writes out, cuts or gently ends a connection, working around the two places where unsent bytes
 * can wait: Qt's buffers and the kernel's. pendingOutput() sees only Qt's, so zero means handed to
 * the kernel, not received by the client.
 */
#include "service/http/httpsocketclose.h"

#include <QElapsedTimer>
#include <QSslSocket>

#include <sys/socket.h>

namespace Olvanto {

qint64 pendingOutput(const QAbstractSocket *socket)
{
    qint64 pending = socket->bytesToWrite();
    if (auto ssl = qobject_cast<const QSslSocket *>(socket))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

bool flushSocket(QAbstractSocket *socket, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    socket->flush();
    while (pendingOutput(socket) > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        // One wait may write only part of the data, so the waits share the limit: after 12000 of
        // 30000 ms, the next gets 18000.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !socket->waitForBytesWritten(int(left)))
            break;
    }
    return pendingOutput(socket) == 0;
}

void cutConnection(QAbstractSocket *socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor >= 0) {
        // Lingering on with zero seconds makes the close discard unsent data and send a reset; it
        // must be set before abort() closes the descriptor.
        const linger reset = {1, 0};
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    socket->abort();
}

void closeGracefully(QAbstractSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        return;
    }
    if (qobject_cast<QSslSocket *>(socket)) {
        socket->disconnectFromHost();
        return;
    }
    // Everything is already written (the callers flush first), so the kernel sends the rest of
    // the reply and then the end of the stream.
    socket->flush();
    // Bytes still in Qt's buffer could not be sent after a shutdown, so disconnectFromHost() takes
    // over, which writes them before it closes.
    if (pendingOutput(socket) > 0 || ::shutdown(int(socket->socketDescriptor()), SHUT_WR) != 0)
        socket->disconnectFromHost();
}

} // namespace Olvanto
