/*
 * Answers two HTTP paths from one map in memory: an upload stores a document's groups under its
 * "phy_id", and a later query with that id gets them back beside "success". add() fills the same
 * map without a request. The map, the counters and the upload list share m_lock, and the accessors
 * return copies taken under it.
 */
#include "passportcache.h"

#include "service/http/httpreply.h"
#include "service/http/httprequest.h"

#include <QJsonDocument>
#include <QMutexLocker>

#include <cstdio>

namespace cloudsim {

namespace {

const char *const kGroups[] = {"data1", "data2", "data11"};

} // namespace

// False leaves the reply untouched for a path not served here; true means the reply is written,
// the 405 included.
bool PassportCache::serve(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply)
{
    const QByteArray path = request.path();
    if (path != "/queryPassport" && path != "/uploadPassport")
        return false;
    QJsonObject answer;
    if (request.method() != "POST") {
        reply.setStatus(405, "method not allowed");
        reply.write("{}", true);
        return true;
    }
    // A body that is no JSON object gives an empty one, so it ends as a miss or a refused upload.
    const QJsonObject message = QJsonDocument::fromJson(request.body()).object();
    const QJsonValue id = message.value(QStringLiteral("phy_id"));
    {
        QMutexLocker lock(&m_lock);
        if (path == "/queryPassport") {
            ++m_queries;
            // An id that is not text, such as the number 12, counts as a query and misses.
            const auto it = id.isString() ? m_documents.constFind(id.toString()) : m_documents.constEnd();
            const bool hit = it != m_documents.constEnd();
            m_hits += hit ? 1 : 0;
            answer.insert(QStringLiteral("success"), hit);
            if (hit) {
                for (auto g = it->constBegin(); g != it->constEnd(); ++g)
                    answer.insert(g.key(), g.value());
            }
            std::printf("queryPassport %s %s\n", qPrintable(id.toString().left(64)), hit ? "hit" : "miss");
        } else {
            bool good = id.isString() && !id.toString().isEmpty();
            QJsonObject groups;
            // One absent or non-text group refuses the whole upload; an empty text passes.
            for (const char *g : kGroups) {
                good = good && message.value(QLatin1String(g)).isString();
                groups.insert(QLatin1String(g), message.value(QLatin1String(g)));
            }
            // Refused uploads are recorded too; a repeated good id replaces the stored groups.
            m_uploads.append(message);
            if (good)
                m_documents.insert(id.toString(), groups);
            answer.insert(QStringLiteral("success"), good);
            std::printf("uploadPassport %s %s\n", qPrintable(id.toString().left(64)), good ? "kept" : "refused");
        }
        std::fflush(stdout);
    }
    reply.setHeader("Content-Type", "application/json");
    reply.write(QJsonDocument(answer).toJson(QJsonDocument::Compact), true);
    return true;
}

void PassportCache::add(const QString &phyId, const QJsonObject &dataGroups)
{
    QMutexLocker lock(&m_lock);
    m_documents.insert(phyId, dataGroups);
}

int PassportCache::queries() const
{
    QMutexLocker lock(&m_lock);
    return m_queries;
}

int PassportCache::hits() const
{
    QMutexLocker lock(&m_lock);
    return m_hits;
}

QList<QJsonObject> PassportCache::uploads() const
{
    QMutexLocker lock(&m_lock);
    return m_uploads;
}

} // namespace cloudsim
