/*
 * Holds the latest cloud result for the whole process together with the owner that published it,
 * so that a departing owner clears the slot only while its own object is there.
 */
#include "readers/cloudresult.h"

#include <QMutex>

namespace {

QMutex g_parsedLock;
std::optional<QJsonObject> g_parsedObj;
const void *g_parsedOwner = nullptr;

} // namespace

void publishCloudResult(const void *owner, const QJsonObject &parsed)
{
    QMutexLocker lock(&g_parsedLock);
    g_parsedObj = parsed;
    g_parsedOwner = owner;
}

void withdrawCloudResult(const void *owner)
{
    QMutexLocker lock(&g_parsedLock);
    if (g_parsedOwner != owner)
        return;
    g_parsedObj.reset();
    g_parsedOwner = nullptr;
}

std::optional<QJsonObject> currentCloudResult()
{
    QMutexLocker lock(&g_parsedLock);
    return g_parsedObj;
}
