#pragma once

// The blocking HTTP request that the card readers (the cloud card cache) and the service
// (passport reading) send to the cloud card service, and the cloud service's HTTP address.
// They live here, below both, because the card readers may not reach into the service.

#include <QByteArray>
#include <QString>

// The wait, in seconds of silence, for callers that pass no positive time-out: a peer that stops
// answering must not hold the caller's thread for good.
constexpr int kDefaultDownloadTimeoutSec = 30;
// The most a response may bring; a larger one fails.
constexpr qint64 kMaxDownloadBytes = 16 * 1024 * 1024;

// POSTs `body` (content-type "text/plain;utf-8") to `url` and waits in a nested event loop until
// the response has finished or nothing has arrived for `timeoutSec` seconds (a value not above
// 0 gets kDefaultDownloadTimeoutSec). TLS for "https://" addresses, the server's certificate
// verified against the system's trust store. Returns the body of a complete 200 response, and
// an empty byte string on every failure (network or TLS error, other status, time-out, size).
QByteArray downloadFileFromURL(const QString &url, const QByteArray &body, int timeoutSec);

// The cloud service's default WebSocket address.
extern const char *const kDefaultCmsUrl;

// The cloud card service's HTTP address for the cloud's WebSocket address `cmsUrl`, followed by
// `path`: "https://<host>:7443/" for a "wss" address, else "http://<host>:6888/". Only the
// scheme and the host of `cmsUrl` count (a port or path in it is not carried over).
QString cloudHttpAddress(const QString &cmsUrl, const QString &path);

// The same for the address configured as `reader/cmsUrl` in the configuration file found at
// start (foundConfigFile; default kDefaultCmsUrl).
QString configuredCloudHttpAddress(const QString &path);
