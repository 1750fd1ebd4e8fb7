#pragma once

#include <QtGlobal>

class QAbstractSocket;

namespace Olvanto {

// Bounds of every wait on a connection's socket.
constexpr int kWriteTimeoutMs = 30000; // total time one reply, or the flush before a close, may
                                       // wait for the client to take its bytes
constexpr int kLingerMs = 2000;        // after our last byte, how long we drop what the client
                                       // still sends before we cut the connection

// Bytes still waiting to go out, the encrypted ones of a TLS socket included.
qint64 pendingOutput(const QAbstractSocket *socket);

// Waits until every byte is written, at most timeoutMs in all. True when nothing is left.
bool flushSocket(QAbstractSocket *socket, int timeoutMs = kWriteTimeoutMs);

// Drops a connection whose client does not take its bytes: what is still unsent is discarded
// and the client gets a reset, so neither the handler nor the kernel keeps trying to deliver.
void cutConnection(QAbstractSocket *socket);

// Ends our side of a connection without losing the last reply. Closing a TCP socket that still
// holds unread request bytes makes the kernel send a reset, which can destroy the reply before
// the client has read it; so a plain socket only shuts its sending side down (the client sees
// the end of the reply) and stays open until the client closes, while its owner drops whatever
// still arrives and aborts the socket after kLingerMs. A TLS socket sends its closing alert and
// disconnects. The caller keeps the socket and gets its disconnected signal as usual.
void closeGracefully(QAbstractSocket *socket);

} // namespace Olvanto
