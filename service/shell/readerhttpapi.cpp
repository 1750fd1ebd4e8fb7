// The HTTP API of the service: the dispatcher of ReaderServer::service and the card and reader
// paths. It runs on the HTTP connection threads, several requests at once.

#include "service/shell/readerserver.h"

#include "platform/logsetup.h"
#include "platform/zvdevice.h"
#include "readers/cardreader.h"
#include "readers/cardrecord.h"
#include "readers/wltphoto.h"
#include "readers/zvcardreader.h"
#include "service/http/httpreply.h"
#include "service/http/httprequest.h"
#include "service/http/staticfilecontroller.h"
#include "service/shell/jsonp.h"
#include "service/shell/readeraccess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

#include <functional>
#include <optional>

using Olvanto::HttpReply;
using Olvanto::HttpRequest;

namespace {

// The fixed texts of the paths, written exactly as they stand.
const char kNoDevice[] = R"({"result":1, "errorMsg":"设备不存在"})";
// Differs from kNoDevice only in errorMsg, which is English here, so a client of this path that
// compares the text needs this exact one.
const char kReadIDCardNoDevice[] = R"({"result":1, "errorMsg":"readIDCard no device"})";
// The values are strings here, "status" being "1" in quotes, while the two texts above give
// "result" as a number. The path that sends it takes no callback, so the object goes out as it
// stands.
const char kApiReadCardNoDevice[] =
    R"({"errorMsg":"设备未连接","resultFalg":"10401", "status":"1","verderId":"1"})";
// Plain text, not JSON like the others: getCardReaderList puts it into an object under "error".
const char kNoReaderListed[] = "当前未检测到可用设备，请查看设备驱动或者重新插拔设备！";

// A parameter as text: UTF-8 up to its first zero byte.
QString textParameter(const HttpRequest &request, const char *name)
{
    QByteArray value = request.parameter(name);
    // A QByteArray may hold zero bytes in its middle, so the cut is made here and doesn't depend
    // on how fromUtf8 treats them: the bytes "ab", zero, "cd" give "ab". indexOf returns -1
    // without a zero byte, which leaves the value whole, and a leading zero byte gives an empty
    // text.
    const int zero = value.indexOf('\0');
    if (zero >= 0)
        value.truncate(zero);
    return QString::fromUtf8(value);
}

void writeText(HttpReply &reply, const QString &text)
{
    reply.write(text.toUtf8(), true);
}

void writeWithCallback(HttpReply &reply, const QString &text, const QByteArray &callback)
{
    reply.write(jsonpBody(text.toUtf8(), callback), true);
}

// The reader's card read with this read's own cloud result, for the card JSON record.
QString readIDCardWithCloud(CardReader &reader, const QString &param, std::optional<QJsonObject> *cloud)
{
    // Only a ZVCardReader fills `cloud`. For another reader the cast gives null and `cloud` stays
    // as the caller made it, so the caller must pass it empty and accept it empty.
    if (auto *zv = qobject_cast<ZVCardReader *>(&reader))
        return zv->syncReadIDCard(param, cloud);
    return reader.syncReadIDCard(param);
}

// The reader reply of a read that the cloud card cache answered: a successful read without a
// text block or photo record to give, whose card is the record built from the cached card.
QString cachedCardReply(const QJsonObject &card, bool compact)
{
    // A QJsonObject keeps its keys sorted, so the order of the inserts doesn't shape the reply.
    // `compact` only passes through to replyText: readIDCard gives false and apiReadCard true.
    QJsonObject reply;
    reply.insert(QStringLiteral("result"), int(CardReader::Success));
    reply.insert(QStringLiteral("errorMsg"), CardReader::errorText(CardReader::Success));
    reply.insert(QStringLiteral("read_result"), cardrecord::cachedCardRecord(card));
    return CardReader::replyText(reply, compact);
}

// The answer a path gives when no reader is present: its warning, reason and body.
struct NoDevice {
    // Goes to the log only; the client sees `reason` in the status line and `body` as the content.
    // The pointers aren't owned, so they must point to literals or the constants above.
    const char *warning;
    const char *reason;
    const char *body;
};

// The card and reader paths share one shape: the reader's answer with 200 and the path's reason,
// or the path's own no-device answer with 202.
QString answerFromReader(bool found, HttpReply &reply, const char *okReason, const NoDevice &none,
                         const std::function<QString()> &read)
{
    // `read` runs only when a reader was found, which is what lets the callers' lambdas
    // dereference their reader pointer without a check.
    if (found) {
        const QString text = read();
        // Status 200 tells only that a reader was present. A busy or failed read gets it too, and
        // its outcome stands in the body's result code.
        reply.setStatus(200, okReason);
        return text;
    }
    qWarning("%s", none.warning);
    reply.setStatus(202, none.reason);
    return QString::fromUtf8(none.body);
}

} // namespace

// One path and what runs for it. A new path also needs its entry in kReaderPathAccess, or it
// counts as holding the reader; with a null handler it answers 404 until a feature is set under
// the same path.
struct ReaderServer::Route {
    const char *path;
    // True matches any path that starts with `path`, so "/test/a.html" reaches the "/test" entry;
    // false asks for equality. A prefix entry never takes the reader slot.
    bool prefix;
    // None: a feature's path (setHttpFeature).
    void (ReaderServer::*handler)(HttpRequest &, HttpReply &, ReaderSlot &);
};

// The paths in the order in which they are tested; only "/test" is a prefix.
const std::vector<ReaderServer::Route> &ReaderServer::routes()
{
    // Built on the first call, which C++ makes safe when several connection threads arrive
    // together, and only read afterwards, so no lock is needed.
    static const std::vector<Route> table = {
        {"/readCardNo", false, &ReaderServer::readCardNo},
        {"/readIDCard", false, &ReaderServer::readIDCard},
        {"/getCardReaderList", false, &ReaderServer::getCardReaderList},
        {"/wltUnpack", false, &ReaderServer::wltUnpack},
        {"/unpackwlt", false, &ReaderServer::unpackWlt},
        {"/getReaderInfo", false, &ReaderServer::getReaderInfo},
        {"/readICCID", false, nullptr},
        {"/writeIMSI", false, nullptr},
        {"/writeSMSC", false, nullptr},
        {"/readIMSI", false, nullptr},
        {"/SendVqApdu", false, nullptr},
        {"/readDev", false, &ReaderServer::readDev},
        {"/test", true, &ReaderServer::staticFiles},
        {"/listCard", false, nullptr},
        {"/api/readCard", false, &ReaderServer::apiReadCard},
        {"/readCard", false, &ReaderServer::readCard},
        {"/api/device/ListCard", false, nullptr},
        {"/api/device/ConnectCard", false, nullptr},
        {"/api/device/TransmitCard", false, nullptr},
        {"/api/device/DisconnectCard", false, nullptr},
        {"/openVideo", false, nullptr},
        {"/takePhoto", false, nullptr},
        {"/closeVideo", false, nullptr},
        {"/openSign", false, nullptr},
        {"/getSign", false, nullptr},
    };
    return table;
}

QList<QByteArray> ReaderServer::httpPaths()
{
    QList<QByteArray> out;
    // A prefix entry is told apart by a trailing slash: "/test" is listed as "/test/",
    // "/readCardNo" as it stands. Paths whose feature isn't set are listed too.
    for (const Route &route : routes())
        out << QByteArray(route.path) + (route.prefix ? "/" : "");
    return out;
}

void ReaderServer::service(HttpRequest &request, HttpReply &reply)
{
    // Returns before a header, status or body is set, so the reply stays as the caller handed it
    // over. Every other request gets the "ngq" header, the 404 included.
    if (request.method() == "OPTIONS")
        return;
    reply.setHeader("ngq", "*");
    const QByteArray path = request.path();
    qInfo().noquote() << "ReaderServer::service,path=" + QString::fromUtf8(path);

    for (const Route &route : routes()) {
        if (route.prefix ? !path.startsWith(route.path) : path != route.path)
            continue;
        // Whether the request may reach the reader now is decided here, for every path alike: one
        // that holds the reader runs holding the read-in-progress slot, or answers "busy".
        ReaderSlot slot;
        // The prefix test comes first because "/test" isn't in the access table: readerPathUse
        // would answer Reader, and each static file would compete with card reads. For None and
        // Beside paths the slot stays empty, so a handler may ask slot->acquired() only if its
        // path is listed as Reader, as those of readIDCard, apiReadCard and readCard are.
        if (!route.prefix && readerPathUse(route.path) == ReaderUse::Reader)
            slot.emplace();
        // The slot goes by reference so that a handler can give it up early, as readCard does.
        // Otherwise it lasts until the handler has written its answer.
        if (route.handler) {
            (this->*route.handler)(request, reply, slot);
            return;
        }
        // A feature runs even when the reader is busy and must give the busy answer itself. The
        // flag is true only for a Reader path that didn't get the slot: "/writeIMSI" during a read
        // gets true, "/readICCID", listed as Beside, gets false.
        if (runFeature(path, request, reply, slot && !slot->acquired()))
            return;
        // The path is known but has no feature, so it ends in the same 404 as an unknown one.
        break;
    }
    reply.setStatus(404, "Not found");
    reply.write("The URL is wrong.", true);
    qDebug("http The URL is wrong.");
}

bool ReaderServer::runFeature(const QByteArray &path, HttpRequest &request, HttpReply &reply, bool readerBusy)
{
    // Copied under the lock and called outside it: a slow feature then doesn't hold up other
    // requests at the mutex, and a change to the map meanwhile can't destroy the function being
    // run. An unknown path yields an empty function.
    HttpFeature feature;
    {
        QMutexLocker lock(&m_featureMutex);
        feature = m_httpFeatures.value(path);
    }
    if (!feature)
        return false;
    feature(request, reply, readerBusy);
    return true;
}

void ReaderServer::readCardNo(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    const QString param = textParameter(request, "param");
    const QByteArray callback = request.parameter("callback");
    QSharedPointer<CardReader> reader;
    QString text;
    // getCardReader fills `reader` before answerFromReader is entered, and the lambda captures it
    // by reference, so it sees the reader found. The shared pointer keeps that reader alive until
    // the reply is written.
    text = answerFromReader(getCardReader(&reader), reply, "readIDCard success",
                            {"ReaderServer::service readCardNo no device", "readCardNo no device", kNoDevice},
                            [&] { return reader->readCardNo(param); });
    writeWithCallback(reply, text, callback);
}

void ReaderServer::readIDCard(HttpRequest &request, HttpReply &reply, ReaderSlot &slot)
{
    const QString param = textParameter(request, "param");
    const QByteArray callback = request.parameter("callback");
    QSharedPointer<CardReader> reader;
    QString text;
    // The reader is looked for before the slot is checked, so without a reader the answer is "no
    // device" even while another request holds the slot.
    text = answerFromReader(getCardReader(&reader), reply, "readIDCard success",
                            {"ReaderServer::service readIDCard no device", "readIDCard no device", kReadIDCardNoDevice},
                            [&] {
                                if (!slot->acquired())
                                    return CardReader::resultReply(CardReader::DeviceBusy);
                                const QString readerReply = reader->syncReadIDCard(param);
                                QJsonObject cached;
                                // The cached card is taken while the slot is still held, so no
                                // other read that needs the slot can come between the read and
                                // this call. When there is one, it replaces the reader's own reply
                                // entirely.
                                return takeCachedCard(*reader, &cached) ? cachedCardReply(cached, false) : readerReply;
                            });
    writeWithCallback(reply, text, callback);
}

void ReaderServer::getCardReaderList(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    const QByteArray callback = request.parameter("callback");
    QJsonArray list;
    int index = 0;
    for (const QSharedPointer<CardReader> &reader : cardReaders()) {
        QJsonObject entry;
        entry.insert(QStringLiteral("index"), index++);
        ZVDevice *device = reader->readerDevice();
        // A reader without a device object still gets its entry, with an empty "info", so the
        // indexes keep counting from 0 without gaps.
        entry.insert(QStringLiteral("info"), device ? device->deviceName() : QString());
        entry.insert(QStringLiteral("version"), reader->getReaderVersion());
        list.append(entry);
    }
    // The client never gets an empty array: without readers it holds one object with only "error",
    // so a client must look for that key before it counts entries.
    if (list.isEmpty()) {
        QJsonObject error;
        error.insert(QStringLiteral("error"), QString::fromUtf8(kNoReaderListed));
        list.append(error);
    }
    writeWithCallback(reply, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)), callback);
}

void ReaderServer::wltUnpack(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    // The query's percent decoding turned the Base64 text's "+" into blanks.
    QByteArray wlt = request.parameter("wlt");
    wlt.replace(' ', '+');
    const QString format = textParameter(request, "format");
    const QByteArray callback = request.parameter("callback");
    const QByteArray text = wltUnpackJson(wlt, format, -1);
    // Set whatever the unpacking gave; the client learns of a failure only from the JSON.
    // unpackWlt, by contrast, turns a failure into status 501.
    reply.setStatus(200, "wltUnpack end");
    reply.write(jsonpBody(text, callback), true);
}

void ReaderServer::unpackWlt(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    QString format = textParameter(request, "format");
    // Only this path fills in a default format; wltUnpack passes an empty one on.
    if (format.isEmpty())
        format = QStringLiteral("JPG");
    const QByteArray text = wltUnpackJson(request.body(), format, -1);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // Both tests are needed: a JSON array parses without error but has no "result" to look up.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCritical().noquote() << "wltUnpack result parse error" << clientMessage(text);
        reply.setStatus(501, "wltUnpack error");
        reply.write("unpack error .", true);
        return;
    }
    const QJsonObject result = doc.object();
    const QJsonValue code = result.value(QStringLiteral("result"));
    const bool whole = code.isDouble() && code.toDouble() == double(code.toInt());
    if ((whole ? code.toInt() : 6) == 0) {
        reply.setStatus(200, "success");
        // The body is the bare image text, not JSON, and is empty if "image" is missing or not a
        // string.
        reply.write(result.value(QStringLiteral("image")).toString().toUtf8(), true);
        return;
    }
    qCritical().noquote() << "wltUnpack result error" << clientMessage(text);
    reply.setStatus(501, "wltUnpack result error");
    reply.write(QStringLiteral("unpack result error %1").arg(code.toInt(0)).toUtf8(), true);
}

void ReaderServer::getReaderInfo(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    const QString param = textParameter(request, "param");
    const QByteArray callback = request.parameter("callback");
    QSharedPointer<CardReader> reader;
    QString text;
    text = answerFromReader(getCardReader(&reader), reply, "getReaderInfo success",
                            {"ReaderServer::service getReaderInfo no device", "getReaderInfo no device", kNoDevice},
                            [&] { return reader->getReaderInfo(param); });
    writeWithCallback(reply, text, callback);
    qInfo().noquote() << "getReaderInfo end" << text;
}

void ReaderServer::readDev(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    request.parameter("cmdlist");
    const QByteArray callback = request.parameter("callback");
    QSharedPointer<CardReader> reader;
    const QString version = getCardReader(&reader) ? reader->getReaderVersion() : QString();
    QString text;
    // Covers two cases with one answer: no reader was found, or the reader gave no version.
    if (version.isEmpty()) {
        reply.setStatus(202, "readDev fail");
        text = CardReader::resultReply(CardReader::TranslateError);
    } else {
        reply.setStatus(200, "readDev success");
        QJsonObject o;
        // A string here, while "result" below is the number 0.
        o.insert(QStringLiteral("errorMsg"), QStringLiteral("0"));
        o.insert(QStringLiteral("factory"), QStringLiteral("QUILDO"));
        o.insert(QStringLiteral("result"), 0);
        o.insert(QStringLiteral("version"), version);
        text = CardReader::replyText(o);
    }
    writeWithCallback(reply, text, callback);
}

void ReaderServer::staticFiles(HttpRequest &request, HttpReply &reply, ReaderSlot &)
{
    m_staticFiles->service(request, reply);
}

// Takes nothing from the request: no param for the reader and no callback around the answer.
void ReaderServer::apiReadCard(HttpRequest &, HttpReply &reply, ReaderSlot &slot)
{
    QSharedPointer<CardReader> reader;
    QString text;
    text = answerFromReader(getCardReader(&reader), reply, "readIDCard success",
                            {"ReaderServer::service readCardNo no device", "readCardNo no device", kApiReadCardNoDevice},
                            [&] {
                                if (!slot->acquired())
                                    return CardReader::resultReply(CardReader::DeviceBusy);
                                const QString readerReply = reader->syncReadCard();
                                QJsonObject cached;
                                return takeCachedCard(*reader, &cached) ? cachedCardReply(cached, true) : readerReply;
                            });
    writeText(reply, text);
}

void ReaderServer::readCard(HttpRequest &request, HttpReply &reply, ReaderSlot &slot)
{
    const QString param = textParameter(request, "param");
    const QByteArray callback = request.parameter("callback");
    QSharedPointer<CardReader> reader;
    QString text;
    if (getCardReader(&reader)) {
        if (!slot->acquired()) {
            // Busy is answered with status 200 like a finished read, since the status is set after
            // both branches.
            text = CardReader::resultReply(CardReader::DeviceBusy);
        } else {
            // Local to this request, so the cloud result that goes into the record can't be that
            // of another request's read.
            std::optional<QJsonObject> cloud;
            const QString readerReply = readIDCardWithCloud(*reader, param, &cloud);
            QJsonObject cached;
            // Must come before the slot is given up, or the next read could run before this one's
            // cached card is taken.
            const bool fromCache = takeCachedCard(*reader, &cached);
            // Free for the next read before the record is built.
            slot.reset();
            text = fromCache ? cardrecord::parseDataHasPhycard(readerReply, cached)
                             : cardrecord::parseData(readerReply, reader->getCardDn(), cloud);
        }
        reply.setStatus(200, "readIDCard success");
    } else {
        qWarning("ReaderServer::service readIDCard no device");
        text = QString::fromUtf8(kNoDevice);
        reply.setStatus(202, "readIDCard no device");
    }
    // Set for the no-device answer too, so that a page from another origin can read either
    // outcome, and before the body is written.
    reply.setHeader("Access-Control-Allow-Origin", "*");
    writeWithCallback(reply, text, callback);
}
