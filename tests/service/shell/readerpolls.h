#pragma once

// What the tests of callers sharing one reader have in common: clients that ask the real cardhub
// program one request again and again, as polling pages do, and the answers they may get. Counts
// of answers, never pauses, decide when a test goes on.

#include "service/shell/readeraccess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <vector>

namespace readerpolls {

// The card-number request's right answer (the simulated reader's physical id) and its time-out
// answer, which comes only once its 2000 ms have run: a request that meets the reader closed for
// a moment (each read reopens it) waits for it to come back.
const QJsonObject kCardNumber{{"cardNo", "080102030405060708"}, {"errorMsg", "0"}, {"result", 0}};
const QJsonObject kCardNumberTimedOut{{"errorMsg", "数据传输错误"}, {"result", 3}};
constexpr int kCardNoBoundMs = 2000;
constexpr int kCardNoEarliestTimeOutMs = 1900;
// What the transport (HTTP, the test's own event loop, a loaded machine) may add to a request's
// bound as the service keeps it.
constexpr int kTransportSlackMs = 500;

struct Answer {
    qint64 ms = 0;
    QByteArray body;
    // The reader command asked, for the answers of a command poller.
    QString cmd;
};

inline QNetworkRequest httpRequest(quint16 port, const QString &path)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

// What is wrong with one answer of a card-number request, or empty.
inline QString cardNumberWrong(const Answer &answer)
{
    const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
    if (reply != kCardNumber && reply != kCardNumberTimedOut)
        return QStringLiteral("card number: ") + QString::fromUtf8(answer.body.left(200));
    if (reply == kCardNumberTimedOut && answer.ms < kCardNoEarliestTimeOutMs)
        return QStringLiteral("card number timed out after %1 ms").arg(answer.ms);
    if (answer.ms > kCardNoBoundMs + kTransportSlackMs)
        return QStringLiteral("card number took %1 ms").arg(answer.ms);
    return QString();
}

// Whether `reply` is the busy object of reader command `cmd`, in that command's own members.
inline bool isBusyAnswer(const QJsonObject &reply, const QString &cmd)
{
    const QByteArray name = cmd.toLatin1();
    const ReaderCommandAccess access = readerCommandAccess(name.constData());
    return reply.value(QLatin1String(access.codeKey)).toInt() == 164
           && reply.value(QLatin1String(access.textKey)).toString() == QStringLiteral("设备忙");
}

// Asks one request again and again, one at a time, until stopped.
class Poller {
public:
    virtual ~Poller() = default;

    void start()
    {
        m_running = true;
        next();
    }
    // No new request; the one under way still ends.
    void stop() { m_running = false; }
    bool idle() const { return !m_inFlight; }
    const std::vector<Answer> &answers() const { return m_answers; }

protected:
    virtual void ask() = 0;
    void answered(const QByteArray &body, const QString &cmd = QString())
    {
        m_answers.push_back({m_clock.elapsed(), body, cmd});
        m_inFlight = false;
        if (m_running)
            next();
    }

private:
    void next()
    {
        m_inFlight = true;
        m_clock.start();
        ask();
    }

    QElapsedTimer m_clock;
    bool m_running = false;
    bool m_inFlight = false;
    std::vector<Answer> m_answers;
};

// One HTTP path.
class PathPoller : public Poller {
public:
    PathPoller(QNetworkAccessManager &http, quint16 port, const QString &path)
        : m_http(http), m_request(httpRequest(port, path))
    {
    }

private:
    void ask() override
    {
        QNetworkReply *reply = m_http.get(m_request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            reply->deleteLater();
            answered(reply->readAll());
        });
    }

    QNetworkAccessManager &m_http;
    QNetworkRequest m_request;
};

} // namespace readerpolls
