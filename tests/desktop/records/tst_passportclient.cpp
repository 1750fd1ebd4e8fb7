// The main window's passport client in-process against a fake reader service on 35561.

#include "recordsfixture.h"
#include "tests/support/filemode.h"

#include "desktop/shell/idcarddemomainwindow.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/stat.h>

// Sends passport requests from a real main window to a WebSocket server run inside the test, then
// checks what reached the server, what was stored in idcard_info and which photo files were left
// with which modes. Both tests are data driven: one plays a single request per row against a
// scripted reply, the other holds replies back so that a second request can be submitted during
// the first. The history database and server are set up before the window, and since the port is
// fixed, one row's server must be gone before the next can listen.
class PassportClientTest : public QObject {
    Q_OBJECT
private slots:
    // Under umask 022 a file created with the usual 0666 comes out as 0644 and a folder as 0755,
    // so the 0600 and 0700 checks below hold only if the modes are narrowed explicitly.
    void initTestCase()
    {
        QVERIFY(initIdstationTest());
        // Most accounts' umask: the photos must be the owner's alone all the same.
        ::umask(022);
    }
    void scriptedReplies_data();
    void scriptedReplies();
    void secondSubmission_data();
    void secondSubmission();
};

void PassportClientTest::scriptedReplies_data()
{
    QTest::addColumn<bool>("listen");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("reply"); // empty: silence
    // 0 submits through getPassPortMessage, other values through getPassPortMessageGA.
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("rows"); // number|name|english_name|sex of the stored rows
    QTest::addColumn<bool>("photoFile");

    // The document is serialised first and then inserted as a string, so read_result is JSON
    // inside JSON and has to be parsed a second time.
    auto ok = [](const QJsonObject &doc) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{
            {"cmd", "readPassport"}, {"message", "0"},
            {"read_result", QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact))}})
                                     .toJson(QJsonDocument::Compact));
    };
    const QJsonObject passport{{"fullName", "ZHANG SAN"}, {"birthday", "19900101"}, {"expireDate", "20300101"},
                               {"gender", "男"}, {"idNum", "E12345678"}, {"nation", "中国"},
                               {"nationCode", "CHN"}, {"photo", "/9j/2w=="}};
    QJsonObject pass = passport;
    pass.insert("partyName", "张三");
    pass.insert("idNum", "C12345678");
    QJsonObject hostile = passport;
    hostile.insert("idNum", "../x");
    QJsonObject noNumber = passport;
    noNumber.remove("idNum");

    QTest::newRow("passport") << true << "E12345678" << ok(passport) << 0
                              << QStringList{"E12345678|ZHANG SAN|ZHANG SAN|1"} << true;
    // With type 1 the party name lands in name and the full name in english_name; sex stays empty
    // although the reply has a gender.
    QTest::newRow("pass") << true << "C12345678" << ok(pass) << 1 << QStringList{"C12345678|张三|ZHANG SAN|"}
                          << true;
    QTest::newRow("refused") << false << "E12345678" << QString() << 0 << QStringList() << false;
    // The server would answer this row with a good document, so a request sent despite the wrong
    // length would also show up as a stored row.
    QTest::newRow("8 characters") << true << "E1234567" << ok(passport) << 0 << QStringList() << false;
    QTest::newRow("10 characters") << true << "E123456789" << ok(passport) << 0 << QStringList() << false;
    QTest::newRow("message 0 as a number") << true << "E12345678"
        << QString(R"({"message":0,"read_result":"{}"})") << 0 << QStringList() << false;
    QTest::newRow("not an object") << true << "E12345678" << QString("[]") << 0 << QStringList() << false;
    QTest::newRow("read_result no object") << true << "E12345678"
        << QString(R"({"message":"0","read_result":"x"})") << 0 << QStringList() << false;
    // The number column keeps ../x as received. photoFile is false, yet a file is expected:
    // scriptedReplies makes that exception by the row's tag.
    QTest::newRow("hostile idNum") << true << "E12345678" << ok(hostile) << 0
                                   << QStringList{"../x|ZHANG SAN|ZHANG SAN|1"} << false;
    // NULL is stored as text here; an SQL null would turn the whole concatenated row into null.
    QTest::newRow("no idNum") << true << "E12345678" << ok(noNumber) << 0
                              << QStringList{"NULL|ZHANG SAN|ZHANG SAN|1"} << true;
    QTest::newRow("silence") << true << "E12345678" << QString() << 0 << QStringList() << false;
}

void PassportClientTest::scriptedReplies()
{
    QFETCH(bool, listen);
    QFETCH(QString, number);
    QFETCH(QString, reply);
    QFETCH(int, type);
    QFETCH(QStringList, rows);
    QFETCH(bool, photoFile);
    HistoryDb db;
    QWebSocketServer server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode);
    QStringList requests;
    QList<QWebSocket *> clients;
    if (listen) {
        QVERIFY2(server.listen(QHostAddress::LocalHost, 35561), qPrintable(server.errorString()));
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket *s = server.nextPendingConnection();
            clients << s;
            // s is captured by value because it is a local of the outer handler, which has
            // returned by the time a message arrives.
            connect(s, &QWebSocket::textMessageReceived, this, [&, s](const QString &text) {
                requests << text;
                if (!reply.isEmpty())
                    s->sendTextMessage(reply);
            });
        });
    }
    IDCardDemoMainWindow w;
    w.setProperty("passportReplyTimeoutMs", 500);
    QSignalSpy closed(w.passportSocket, &QWebSocket::disconnected);
    if (type == 0)
        w.getPassPortMessage({number, "19900101", "20300101"});
    else
        w.getPassPortMessageGA({number, "19900101", "20300101"});
    // wait() sees only signals that arrive while it runs, so size() covers an earlier disconnect.
    // The refused row passes without the signal; the 8 and 10 character rows need it although
    // nothing is sent.
    QVERIFY(closed.wait(20000) || closed.size() > 0 || !listen);
    QTRY_VERIFY_WITH_TIMEOUT(!w.socketConnected, 20000);
    // Compared as text, so the order of the keys and the spacing count as well.
    if (number.size() == 9 && listen)
        QCOMPARE(requests, QStringList{QStringLiteral(
                               R"({"cmd":"readPassport","idNum":"%1","birthday":"19900101","expireDate":"20300101"})")
                                           .arg(number)});
    else
        QVERIFY(requests.isEmpty());
    QCOMPARE(HistoryDb::column(QStringLiteral(
                 "select number || '|' || name || '|' || english_name || '|' || ifnull(sex, '') from idcard_info")),
             rows);
    // A missing folder gives an empty list, so rows without a photo pass whether or not the folder
    // was created.
    const QStringList files = QDir(db.dir.filePath("PassPortphoto")).entryList(QDir::Files);
    QCOMPARE(!files.isEmpty(), photoFile || QTest::currentDataTag() == QLatin1String("hostile idNum"));
    for (const QString &f : files) {
        // The star admits an empty number, as in passPortPic_.jpg for the row without idNum.
        QVERIFY(QRegularExpression(QStringLiteral("^passPortPic_[A-Za-z0-9]*\\.jpg$")).match(f).hasMatch());
        QCOMPARE(filemode::of(db.dir.filePath("PassPortphoto/" + f)), 0600);
    }
    if (!files.isEmpty())
        QCOMPARE(filemode::of(db.dir.filePath("PassPortphoto")), 0700);
    // The sockets are children of the server; deleting them first detaches them from it. A check
    // that fails earlier returns before this line and leaves them to the server's destructor.
    qDeleteAll(clients);
}

void PassportClientTest::secondSubmission_data()
{
    QTest::addColumn<bool>("whileConnecting"); // else while the reply is awaited
    QTest::newRow("while the reply is awaited") << false;
    QTest::newRow("while connecting") << true;
}

// A submission while a request is under way sends nothing; the running request's reply stands.
// Reading the same document again afterwards adds a row and overwrites the photo file.
void PassportClientTest::secondSubmission()
{
    QFETCH(bool, whileConnecting);
    HistoryDb db;
    QWebSocketServer server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode);
    QVERIFY2(server.listen(QHostAddress::LocalHost, 35561), qPrintable(server.errorString()));
    QStringList requests;
    QList<QWebSocket *> clients;
    // Requests still to be answered, each with its socket. The test takes them out as it replies,
    // while requests keeps the running total.
    QList<QPair<QWebSocket *, QString>> pending;
    connect(&server, &QWebSocketServer::newConnection, this, [&] {
        QWebSocket *s = server.nextPendingConnection();
        clients << s;
        connect(s, &QWebSocket::textMessageReceived, this, [&, s](const QString &text) { requests << text; pending << qMakePair(s, text); });
    });
    auto reply = [](const QByteArray &photo) {
        const QJsonObject doc{{"fullName", "ZHANG SAN"}, {"birthday", "19900101"}, {"expireDate", "20300101"},
                              {"gender", "男"}, {"idNum", "E12345678"}, {"nation", "中国"},
                              {"nationCode", "CHN"}, {"photo", QString::fromLatin1(photo.toBase64())}};
        return QString::fromUtf8(QJsonDocument(QJsonObject{
            {"cmd", "readPassport"}, {"message", "0"},
            {"read_result", QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact))}})
                                     .toJson(QJsonDocument::Compact));
    };
    IDCardDemoMainWindow w;
    w.setProperty("passportReplyTimeoutMs", 5000);
    w.getPassPortMessage({"E12345678", "19900101", "20300101"});
    // Without this wait no event loop runs between the two submissions, so the first connection
    // cannot have been completed yet.
    if (!whileConnecting)
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, 20000);
    // Nine characters, so its length is no reason to drop it, and a different number, so it could
    // not pass for the first request.
    w.getPassPortMessage({"X99999999", "19800101", "20250101"});
    QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, 20000);
    pending.takeFirst().first->sendTextMessage(reply("first"));
    QTRY_VERIFY_WITH_TIMEOUT(!w.socketConnected && w.passportSocket->state() == QAbstractSocket::UnconnectedState, 20000);
    // That nothing more arrives cannot be polled for; this pause gives a stray second request time
    // to show before the count.
    QTest::qWait(300);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(HistoryDb::column("select number from idcard_info"), QStringList{"E12345678"});

    w.getPassPortMessage({"E12345678", "19900101", "20300101"});
    QTRY_COMPARE_WITH_TIMEOUT(pending.size(), 1, 20000);
    pending.takeFirst().first->sendTextMessage(reply("second"));
    // The photo is read as soon as the second row appears, so the test relies on the file being
    // written no later than the row.
    QTRY_COMPARE_WITH_TIMEOUT(HistoryDb::column("select count(*) from idcard_info"), QStringList{"2"}, 20000);
    QFile photo(db.dir.filePath("PassPortphoto/passPortPic_E12345678.jpg"));
    QVERIFY(photo.open(QIODevice::ReadOnly));
    // Appending instead of overwriting would give "firstsecond".
    QCOMPARE(photo.readAll(), QByteArray("second"));
    QCOMPARE(filemode::of(photo.fileName()), 0600);
    QCOMPARE(requests.size(), 2);
    qDeleteAll(clients);
}

QTEST_MAIN(PassportClientTest)
#include "tst_passportclient.moc"
