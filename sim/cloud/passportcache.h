#pragma once

// The cloud's passport cache, beside the card cache on the same HTTP endpoint:
//   POST /queryPassport  {"phy_id"}                             -> {"success": true, "data1",
//                                                                   "data2", "data11"} for a
//                                                                   known id, else
//                                                                   {"success": false}
//   POST /uploadPassport {"phy_id", "data1", "data2", "data11"} -> {"success": true}; the set is
//                                                                   known from then on
// An upload without a "phy_id" text or with a data group that is not a text is refused
// ({"success": false}) and kept out of the cache. Thread-safe: the HTTP handler threads serve it.

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>

namespace Olvanto {
class HttpReply;
class HttpRequest;
}

namespace cloudsim {

class PassportCache {
public:
    // Answers the request when its path is one of the cache's; false otherwise.
    bool serve(Olvanto::HttpRequest &request, Olvanto::HttpReply &reply);

    void add(const QString &phyId, const QJsonObject &dataGroups);
    int queries() const;
    int hits() const;
    QList<QJsonObject> uploads() const;

private:
    mutable QMutex m_lock;
    QMap<QString, QJsonObject> m_documents;
    QList<QJsonObject> m_uploads;
    int m_queries = 0;
    int m_hits = 0;
};

} // namespace cloudsim
