#include "os/signingprogram.h"
#include "service/features/signaturecapture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class SignatureTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signingCycleTwice();
    void resignPushKeepsTheLetters();
    void foreignProgramSurvives();
    void httpPaths();
    void missingProgram();
    void fixedDeviceInfoAndBadInput();

private:
    void script(const QString &lines);
    QStringList log() const;
    QList<QJsonObject> command(const QString &text);

    QTemporaryDir m_runtime;
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<SignatureCapture> m_capture;
};

void SignatureTest::initTestCase()
{
    QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    qunsetenv("QUILDO_SERVICE_MANAGER");
}

void SignatureTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QDir(m_dir->path()).mkpath(QStringLiteral("sign"));
    QVERIFY(QFile::copy(qEnvironmentVariable("SIGN_SIM"), m_dir->filePath(QStringLiteral("sign/sign"))));
    script(QString());
    m_capture.reset(new SignatureCapture(m_dir->filePath(QStringLiteral("sign"))));
}

void SignatureTest::cleanup()
{
    if (m_capture)
        m_capture->killProcessByName(QStringLiteral("sign"));
    m_capture.reset();
    m_dir.reset();
}

void SignatureTest::script(const QString &lines)
{
    QFile f(m_dir->filePath(QStringLiteral("sign.script")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("log=%1\n%2\n").arg(m_dir->filePath(QStringLiteral("sign.log")), lines).toUtf8());
    qputenv("CARDHUB_SIGN_SCRIPT", f.fileName().toUtf8());
}

QStringList SignatureTest::log() const
{
    QFile f(m_dir->filePath(QStringLiteral("sign.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QJsonObject> SignatureTest::command(const QString &text)
{
    QSignalSpy spy(m_capture.data(), &SignatureCapture::sendSxbztdMsg);
    m_capture->onreadSxp(text);
    QList<QJsonObject> replies;
    for (const auto &args : spy)
        replies << QJsonDocument::fromJson(args.first().toString().toUtf8()).object();
    return replies;
}

void SignatureTest::signingCycleTwice()
{
    script(QStringLiteral("sign_after_ms=100"));
    const QString pdf = QDir(m_dir->filePath(QStringLiteral("sign/sign.pdf"))).absolutePath();
    for (int round = 1; round <= 2; ++round) {
        const QList<QJsonObject> open = command(QStringLiteral(R"({"cmd":"open_device"})"));
        QCOMPARE(open.size(), 1);
        QCOMPARE(open.first().value("message").toString(), QStringLiteral("打开手写程序成功"));
        QCOMPARE(open.first().value("result").toInt(-1), 0);
        QCOMPARE(open.first().value("resultContent").toObject(), (QJsonObject{{"status", 0}}));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("start pdfpath=") + pdf), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(log().count(QStringLiteral("wrote sign.jpg")) == round, 20000);

        const QList<QJsonObject> confirm = command(QStringLiteral(R"({"cmd":"sign_confirm"})"));
        QCOMPARE(confirm.size(), 2);
        QCOMPARE(confirm[0].value("cmd").toString(), QStringLiteral("sign_pic"));
        QImage picture;
        QVERIFY(picture.loadFromData(QByteArray::fromBase64(confirm[0].value("sign_pic_data").toString().toLatin1()), "JPG"));
        QCOMPARE(picture.size(), QSize(200, 80));
        QCOMPARE(confirm[1], (QJsonObject{{"cmd", "sign_confirm"}, {"result", 0}, {"message", "获取签名成功"},
                                          {"resultContent", QJsonObject{{"status", 0}}}}));
        const QList<QJsonObject> again = command(QStringLiteral(R"({"cmd":"sign_confirm"})"));
        QCOMPARE(again, (QList<QJsonObject>{QJsonObject{{"cmd", "sign_confirm"}, {"result", -1}, {"message", "获取签名失败！"}}}));
    }
    // The second open_device ended the first program.
    QCOMPARE(log().count(QStringLiteral("terminated")), 1);
    const qint64 pid = m_capture->programPid();
    QVERIFY(os::processRuns(pid, m_capture->programPath()));
    QCOMPARE(command(QStringLiteral(R"({"cmd":"sign_cancel"})")).first().value("message").toString(), QStringLiteral("成功"));
    QVERIFY(!os::processRuns(pid, m_capture->programPath()));
}

void SignatureTest::resignPushKeepsTheLetters()
{
    script(QStringLiteral("reply=REVIVED_SIGN"));
    command(QStringLiteral(R"({"cmd":"open_device"})"));
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("listening")), 20000);
    QSignalSpy pushes(m_capture.data(), &SignatureCapture::sendSxbztdMsg);
    const QList<QJsonObject> r = command(QStringLiteral(R"({"cmd":"revived_sign"})"));
    QCOMPARE(r.first().value("result").toInt(-1), 0);
    QTRY_COMPARE_WITH_TIMEOUT(pushes.size(), 2, 20000);
    QCOMPARE(pushes.last().first().toString(),
             QStringLiteral(R"({"cmd":"REVIVED_SIGN","message":"重签","result":0,"resultContent":{"status":0}})"));
    QVERIFY(log().contains(QStringLiteral("received revived_sign")));
}

void SignatureTest::foreignProgramSurvives()
{
    // Someone else's program of the same name, from the same file even.
    QProcess foreign;
    foreign.start(m_dir->filePath(QStringLiteral("sign/sign")), QStringList());
    QVERIFY(foreign.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(log().count(QStringLiteral("listening")), 1, 20000);
    command(QStringLiteral(R"({"cmd":"open_device"})"));
    QTRY_COMPARE_WITH_TIMEOUT(log().count(QStringLiteral("listening")), 2, 20000);
    command(QStringLiteral(R"({"cmd":"open_device"})"));
    QTRY_COMPARE_WITH_TIMEOUT(log().count(QStringLiteral("listening")), 3, 20000);
    QCOMPARE(log().count(QStringLiteral("terminated")), 1);
    command(QStringLiteral(R"({"cmd":"sign_cancel"})"));
    QTRY_COMPARE_WITH_TIMEOUT(log().count(QStringLiteral("terminated")), 2, 20000);
    QCOMPARE(foreign.state(), QProcess::Running);
    foreign.kill();
    foreign.waitForFinished();
}

void SignatureTest::httpPaths()
{
    QCOMPARE(m_capture->httpOpenSign(QByteArray()), (QJsonObject{{"errCode", -1}, {"errMsg", "请发送pdf数据！"}}));
    QVERIFY(log().isEmpty());

    script(QStringLiteral("sign_after_ms=50"));
    QSignalSpy started(m_capture.data(), &SignatureCapture::openSign);
    const QByteArray pdf("%PDF-1.4 test document");
    QCOMPARE(m_capture->httpOpenSign(pdf.toBase64()), (QJsonObject{{"errCode", 0}, {"errMsg", "打开手写程序成功"}}));
    QCOMPARE(started.size(), 1);
    for (const char *name : {"sign/sign.pdf", "sign/sign1.pdf"}) {
        QFile f(m_dir->filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), pdf);
        QCOMPARE(f.permissions() & 0x0077, QFile::Permissions());
    }
    QSettings config(m_dir->filePath(QStringLiteral("sign/config.ini")), QSettings::IniFormat);
    QCOMPARE(config.value("files/pdfpath").toString(), QDir(m_dir->filePath("sign/sign.pdf")).absolutePath());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dir->filePath(QStringLiteral("sign/sign.jpg"))), 20000);
    const QJsonObject got = m_capture->httpGetSign();
    QCOMPARE(got.value("errMsg").toString(), QStringLiteral("获取签名成功"));
    QVERIFY(!got.value("data").toString().isEmpty());
    QCOMPARE(m_capture->httpGetSign(), (QJsonObject{{"errCode", -1}, {"errMsg", "获取签名失败！"}}));
}

void SignatureTest::missingProgram()
{
    QFile::remove(m_dir->filePath(QStringLiteral("sign/sign")));
    QCOMPARE(command(QStringLiteral(R"({"cmd":"open_device"})")).first().value("result").toInt(-1), 0);
    QCOMPARE(m_capture->programPid(), qint64(-1));
    QCOMPARE(command(QStringLiteral(R"({"cmd":"sign_confirm"})")).first().value("result").toInt(), -1);
    // No server: the request is lost after the bounded wait, the reply is still success.
    QCOMPARE(command(QStringLiteral(R"({"cmd":"revived_sign"})")).first().value("result").toInt(-1), 0);
}

void SignatureTest::fixedDeviceInfoAndBadInput()
{
    QCOMPARE(command(QStringLiteral(R"({"cmd":"get_device_info"})")),
             (QList<QJsonObject>{QJsonObject{{"cmd", "get_device_info"}, {"result", 0}, {"message", "成功"},
                                             {"resultContent", QJsonObject{{"status", 0}}}, {"name", "XX"},
                                             {"resolution", "1280x800"}, {"sign_rect_h", 660}, {"sign_rect_w", 1280},
                                             {"sign_rect_x", 0}, {"sign_rect_y", 0}}}));
    for (const char *text : {"not json", "[]", "{}", R"({"cmd":"OPEN_DEVICE"})", R"({"cmd":null})"})
        QVERIFY(command(text).isEmpty());
    QVERIFY(log().isEmpty());
}

QTEST_GUILESS_MAIN(SignatureTest)
#include "tst_signature.moc"
