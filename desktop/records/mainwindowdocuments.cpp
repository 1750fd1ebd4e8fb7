// The main window's passport client: one "readPassport" request to the local reader service per
// submission, the reply turned into the document record, its photo saved, and, once the
// connection has closed, the face drawn, the history row stored and auto-entry started.

#include "desktop/shell/idcarddemomainwindow.h"
#include "desktop/shell/mainwindowform.h"
#include "passportreply.h"
#include "os/privatefiles.h"
#include "platform/logsetup.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlError>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace {

// A reply larger than this is no document; the service's replies are a few hundred KiB at most.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;
// Used when the window has no passportReplyTimeoutMs property. It runs from the sending of the
// request, so time spent connecting is not counted.
constexpr int kDefaultReplyTimeoutMs = 60000;

// A JSON string literal of the text, quotes included.
QString jsonString(const QString &text)
{
    // The text is wrapped in a one-element array so that Qt does the escaping, then the two outer
    // brackets are cut off: AB1 becomes ["AB1"], 7 bytes, and mid(1, 5) leaves "AB1" with its
    // quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

// Starts a passport read. The entries are the number, birth date and expiry date by position; they
// wait in passPortMessageList until onConnected sends them, because open() returns before the
// connection is up.
void IDCardDemoMainWindow::getPassPortMessage(QStringList entries)
{
    qDebug().noquote() << "Num:" << personal(entries.value(0)) << "birth:" << personal(entries.value(1))
                       << "end:" << personal(entries.value(2));
    qDebug() << "收到信号";
    passPortMessageList = entries;
    if (socketConnected)
        return;
    // Set only past the busy check, so a submission made during a read leaves the docType by which
    // the running request's reply will be parsed.
    docType = 0;
    passportSocket->setMaxAllowedIncomingMessageSize(kMaxReplyBytes);
    passportSocket->setMaxAllowedIncomingFrameSize(kMaxReplyBytes);
    passportSocket->open(QUrl(QStringLiteral("ws://127.0.0.1:35561")));
}

// Starts a pass read over the same path. getPassPortMessage sets docType to 0, and it is changed
// to 1 here, before a reply can be parsed. If a read was already running, its docType is left
// alone.
void IDCardDemoMainWindow::getPassPortMessageGA(QStringList entries)
{
    const bool busy = socketConnected;
    getPassPortMessage(entries);
    if (!busy)
        docType = 1;
}

void IDCardDemoMainWindow::onConnected()
{
    ui->statusBar->showMessage(tr("读卡中..."));
    qDebug() << "WebSocket connected!";
    socketConnected = true;
    // Only a nine-character number is sent. For any other length the list is emptied before
    // closing, so insertIntoDataBase later finds 0 items instead of a whole record and does no
    // more than clear socketConnected.
    if (passPortMessageList.value(0).size() != 9) {
        passPortMessageList.clear();
        passportSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        return;
    }
    ui->statusBar->showMessage(tr("读卡中..."));
    // Written by hand in the service's key order; QJsonDocument would sort the keys.
    const QString request = QStringLiteral("{\"cmd\":\"readPassport\",\"idNum\":%1,\"birthday\":%2,\"expireDate\":%3}")
                                .arg(jsonString(passPortMessageList.value(0)), jsonString(passPortMessageList.value(1)),
                                     jsonString(passPortMessageList.value(2)));
    passportSocket->sendTextMessage(request);
    // No reply in time fails the request: the connection is closed as after a failure reply.
    QTimer *timer = findChild<QTimer *>(QStringLiteral("passportReplyTimer"));
    // The timer is made at the first request and found by its object name afterwards, so its
    // timeout is connected only once. Calling start() again restarts the same timer.
    if (!timer) {
        timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("passportReplyTimer"));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this] {
            qDebug() << "no passport reply";
            // Emptied before the close, so that the disconnect that follows has no record to
            // store.
            passPortMessageList.clear();
            socketConnected = false;
            passportSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        });
    }
    // A property that was never set gives an invalid QVariant, and only then does the default
    // apply; a set value is used as it stands.
    const QVariant ms = property("passportReplyTimeoutMs");
    timer->start(ms.isValid() ? ms.toInt() : kDefaultReplyTimeoutMs);
}

// Reached after good and failed reads alike. The size of passPortMessageList, not a flag, tells
// insertIntoDataBase which of the two it was.
void IDCardDemoMainWindow::onDisconnected()
{
    // The connection can end before any reply has come; a timer left running would later empty the
    // list and close the socket in the middle of other work.
    if (QTimer *timer = findChild<QTimer *>(QStringLiteral("passportReplyTimer")))
        timer->stop();
    ui->statusBar->showMessage(tr("读卡结束"));
    insertIntoDataBase();
}

// Whatever the error, only the busy flag is cleared, so the next submission may open the socket
// again.
void IDCardDemoMainWindow::onError(QAbstractSocket::SocketError)
{
    socketConnected = false;
}

// Handles the one reply of a request: stops the timer, checks the status, swaps the form entries
// for the document record, saves the photo and closes. Text that is no JSON object goes straight
// to the close with the three form entries still in the list, and their count keeps them from
// being stored.
void IDCardDemoMainWindow::onMessageReceived(QString message)
{
    if (QTimer *timer = findChild<QTimer *>(QStringLiteral("passportReplyTimer")))
        timer->stop();
    ui->statusBar->showMessage(tr("读卡中..."));
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8());
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        qDebug() << "解析cmd:" << o.value(QLatin1String("cmd")).toString();
        qDebug() << "解析message:" << o.value(QLatin1String("message")).toString();
        const QJsonValue status = o.value(QLatin1String("message"));
        // Success is the string "0" in "message"; a JSON number 0 or an absent member counts as
        // failure.
        if (!status.isString() || status.toString() != QLatin1String("0")) {
            passPortMessageList.clear();
            socketConnected = false;
            passportSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            qDebug() << "return";
            return;
        }
        qDebug().noquote() << "read_result:" << personalJson(o.value(QLatin1String("read_result")).toString());
        qDebug() << "result:" << o.value(QLatin1String("result"));
        // read_result is JSON text held inside a JSON string, so it is parsed a second time on its
        // own.
        const DocumentReply reply =
            documentFromReply(docType, o.value(QLatin1String("read_result")).toString().toUtf8());
        if (reply.isObject) {
            // From here the list holds the record instead of the form entries. Each branch for a
            // known type appends exactly one photo item, giving 8 + 1 = 9 for a passport and 9 + 1
            // = 10 for a pass, the sizes insertIntoDataBase demands.
            passPortMessageList = reply.items;
            if (reply.items.isEmpty()) {
                // an unknown document type: no record
            } else if (reply.photo.isEmpty()) {
                passPortMessageList << QStringLiteral("NULL");
            } else {
                // Holders' faces: the folder and every photo in it are the owner's alone.
                const QString folder = QDir::currentPath() + QStringLiteral("/PassPortphoto");
                // Asked before the directory is made, since afterwards it could not be told
                // whether it was new; the answer only chooses the log line.
                const bool existed = QDir(folder).exists();
                const bool folderOk = os::makePrivateDirectory(folder);
                if (!existed && folderOk)
                    qDebug().noquote() << QStringLiteral("Directory '%1' created.").arg(folder);
                else if (!folderOk)
                    qDebug().noquote() << QStringLiteral("Failed to create directory '%1'.").arg(folder);
                const QString path = folder + QLatin1Char('/') + reply.photoFileName;
                if (folderOk && os::writePrivateFile(path, reply.photo)) {
                    qDebug() << "Image saved successfully as output.jpg!";
                    passPortMessageList << path;
                } else {
                    qDebug() << "Failed to save image!";
                    // A photo that cannot be saved does not cost the record: the placeholder keeps
                    // the item count whole.
                    passPortMessageList << QStringLiteral("NULL");
                }
            }
        }
        qDebug().noquote() << "解析passPortMessageList:" << personal(passPortMessageList.join(QLatin1Char(',')));
    }
    // Storing is left to onDisconnected, which follows this close.
    passportSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    qDebug() << "m_webSocket->close()";
}

// Binary messages are ignored and leave the reply timer running.
void IDCardDemoMainWindow::onBinaryMessageReceived(QByteArray) {}

void IDCardDemoMainWindow::insertIntoDataBase()
{
    qDebug() << "insertIntoDataBase;";
    // Only a whole document record is a document: the three form entries a failed request
    // leaves behind are not, and auto-entry must not type the previous card either.
    const int recordSize = docType == 0 ? 9 : docType == 1 ? 10 : -1;
    if (passPortMessageList.size() != recordSize) {
        socketConnected = false;
        return;
    }
    qDebug() << "insertIntoDataBase2";
    ontoXls();
    const QStringList items = passPortMessageList;
    if (docType == 0)
        drawPassportImg(items);
    else
        drawHKMacaoPassImg(items);

    QSqlQuery exists;
    exists.prepare(QStringLiteral("select * from idcard_info where number = ?"));
    exists.addBindValue(items[4]);
    // Only the success of the query is tested, not whether it found a row, so a number already in
    // the history does not stop another insert.
    if (exists.exec()) {
        QSqlQuery insert;
        if (docType == 0) {
            // Maps 男 to "1", the "NULL" placeholder to a null string, which is bound as SQL NULL,
            // and any other text to "0".
            const QString sex = items[3] == QStringLiteral("男") ? QStringLiteral("1")
                                : items[3] == QLatin1String("NULL") ? QString()
                                                                    : QStringLiteral("0");
            insert.prepare(QStringLiteral(
                "insert into idcard_info(number, name, english_name, sex, nation, born, address, authority, "
                "period, zp_data) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            // Bound in column order from the positions documentFromReply fixed: 0 name, 1 birth, 2
            // expiry, 3 gender, 4 number, 5 nation, 6 nation code, 8 photo path. A passport has
            // one name, so it fills both name columns.
            for (const QVariant &v : {QVariant(items[4]), QVariant(items[0]), QVariant(items[0]), QVariant(sex),
                                      QVariant(items[5]), QVariant(items[1]), QVariant(QStringLiteral("NULL")),
                                      QVariant(items[6]), QVariant(items[2]), QVariant(items[8])})
                insert.addBindValue(v);
        } else {
            insert.prepare(QStringLiteral(
                "insert into idcard_info(number, name, english_name, nation, born, address, authority, "
                "period, zp_data) values(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            // A pass has its second name at 8, which moves the photo path to 9. The sex column is
            // not written for it.
            for (const QString &v : {items[4], items[0], items[8], items[5], items[1], QStringLiteral("NULL"),
                                     items[6], items[2], items[9]})
                insert.addBindValue(v);
        }
        qDebug() << "上传到数据库strsql" << insert.lastQuery();
        if (insert.exec())
            qDebug() << "exec114514 ok上传到数据成功 " << insert.lastError();
        else
            qDebug() << "exec114514 error上传到数据库失败 " << insert.lastError();
        showReadTimes(items[4]);
    }
    socketConnected = false;
}
