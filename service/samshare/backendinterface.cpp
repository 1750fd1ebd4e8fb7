/*
 * Wraps outgoing messages in JSON and hands them to the transport: peer messages get an envelope,
 * variant maps are turned into JSON objects, and both end in sendMessage, which the transport
 * implements.
 */
#include "service/samshare/backendinterface.h"

#include <QJsonDocument>

BackendInterface::BackendInterface(QObject *parent) : QObject(parent) {}

BackendInterface::~BackendInterface() = default;

void BackendInterface::sendPeerMessage(const QString &to, const QVariantMap &msg)
{
    sendPeerMessage(to, QJsonObject::fromVariantMap(msg));
}

void BackendInterface::sendPeerMessage(const QString &to, const QJsonObject &msg)
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("cmd"), QStringLiteral("SEND_MESSAGE"));
    envelope.insert(QStringLiteral("to"), to);
    // The token as it is at the moment of sending; empty until setSessionToken was called.
    envelope.insert(QStringLiteral("from"), m_sessionToken);
    envelope.insert(QStringLiteral("msg"), msg);
    sendJsonMessage(envelope);
}

void BackendInterface::sendJsonMessage(const QVariantMap &msg)
{
    sendJsonMessage(QJsonObject::fromVariantMap(msg));
}

void BackendInterface::sendJsonMessage(const QJsonObject &msg)
{
    sendMessage(QJsonDocument(msg).toJson(QJsonDocument::Compact));
}
