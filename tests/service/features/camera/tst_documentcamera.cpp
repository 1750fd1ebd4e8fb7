/*
 * Drives DocumentCamera through its JSON commands, its static HTTP entry points and its frame
 * timer, with a simulated camera library underneath. A test writes a script file that sets return
 * codes, messages and frames, issues commands, then compares the replies and the log of library
 * calls. initTestCase() has to put the simulator in place first, because CameraLibrary is one
 * shared instance for the whole process. Calling script() again inside a test also discards the
 * log, so later log checks cover just the calls made after it.
 */
#include "service/features/cameralibrary.h"
#include "service/features/documentcamera.h"
#include "service/features/imagetext.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

class DocumentCameraTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cameraInfo_data();
    void cameraInfo();
    void previewOpensAndPushesFrames();
    void openFailureStopsThePreview();
    void secondaryPreviewUsesTheStoredSize();
    void takePicture();
    void stopWithoutPreview();
    void httpPaths();
    void photographsNeverOverlap();
    void overlay();

private:
    void script(const QString &lines);
    QStringList log() const;
    QJsonObject command(DocumentCamera &camera, const QString &text);
    QString frame(const QString &name, QColor colour, QSize size = QSize(64, 48));

    // Shared by the whole run and deleted with the test object. Script, log, frames and the camera
    // folder of the library all live here, so a picture left by one test may still be on disk in
    // the next.
    QTemporaryDir m_dir;
};

void DocumentCameraTest::script(const QString &lines)
{
    // The old log goes first, so that a test can compare the complete log and not just its tail.
    QFile::remove(m_dir.filePath(QStringLiteral("camera.log")));
    QFile f(m_dir.filePath(QStringLiteral("camera.script")));
    // In a helper QVERIFY marks the test as failed but returns from the helper alone; the calling
    // test runs on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The log path is written ahead of the caller's settings, so an empty argument still gives a
    // script that records calls. The file is replaced as a whole: settings from an earlier call do
    // not carry over.
    f.write(QStringLiteral("log=%1\n%2\n").arg(m_dir.filePath(QStringLiteral("camera.log")), lines).toUtf8());
}

QStringList DocumentCameraTest::log() const
{
    QFile f(m_dir.filePath(QStringLiteral("camera.log")));
    // No file means that no library call was logged since the last script(), which is an ordinary
    // result and reads as an empty list.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Makes a picture of one colour and returns its path, ready for a frames= setting. A second call
// with the same name overwrites the first picture.
QString DocumentCameraTest::frame(const QString &name, QColor colour, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = m_dir.filePath(name);
    image.save(path, "jpg");
    return path;
}

// Counts the replies sent while onreadGpy() runs, as no event loop turns in between. Anything but
// exactly one reply gives an empty object, so silence and a duplicate both fail a comparison with
// a filled object, and a test that expects silence compares with an empty one.
QJsonObject DocumentCameraTest::command(DocumentCamera &camera, const QString &text)
{
    QSignalSpy replies(&camera, &DocumentCamera::sendGpyztdMsg);
    camera.onreadGpy(text);
    if (replies.size() != 1)
        return {};
    return QJsonDocument::fromJson(replies.first().first().toString().toUtf8()).object();
}

void DocumentCameraTest::initTestCase()
{
    qputenv("CARDHUB_CAMERA_SCRIPT", m_dir.filePath(QStringLiteral("camera.script")).toUtf8());
    CameraLibrary::instance().setFolder(m_dir.filePath(QStringLiteral("camera")));

    // cardhub starts without the library: every call answers -1 with a message, and the binding
    // is tried again at the next use.
    const QString libDir = QString::fromLocal8Bit(qgetenv("LD_LIBRARY_PATH")).section(QLatin1Char(':'), 0, 0);
    QDir().mkpath(libDir);
    // A copy left by an earlier run would bind at once, and the case without a library would not
    // be reached.
    QFile::remove(libDir + QStringLiteral("/libVontra_Cap.so"));
    const CameraResult missing = CameraLibrary::instance().open(-1);
    QCOMPARE(missing.code, -1);
    QVERIFY(missing.message.contains(QLatin1String("not loaded")));
    // The target is the first folder of LD_LIBRARY_PATH, which the loader searches for a library
    // opened by bare name. The variable must be set before the process starts, since the loader
    // reads it at startup.
    QVERIFY(QFile::copy(qEnvironmentVariable("CAMERA_SIM"), libDir + QStringLiteral("/libVontra_Cap.so")));
    script(QString());
    QCOMPARE(CameraLibrary::instance().open(-1).code, 0);
    QCOMPARE(log(), QStringList{QStringLiteral("capOpen -1")});
    // Qt keeps the group and other permission bits in the two lowest hex digits, so the mask
    // 0x0077 must leave nothing.
    QCOMPARE(QFileInfo(CameraLibrary::instance().folder()).permissions() & 0x0077, QFile::Permissions());
}

void DocumentCameraTest::init()
{
    script(QString());
}

void DocumentCameraTest::cameraInfo_data()
{
    QTest::addColumn<QString>("lines");
    QTest::addColumn<QJsonObject>("expected");

    // Device 0 gives 7 and device 1 gives 9; the reply carries the 9.
    QTest::newRow("both fail") << QStringLiteral("capGetDeviceInfo=7,9\ncapGetDeviceInfo.msg=无设备")
                               << QJsonObject{{"cmd", "get_camera_info"}, {"statuCode", 9}, {"message", "无设备"}};

    // Values of the info0 line below land here: 6366 and 0C45 join into device_pid_vid, and C123
    // fills both credit_code and serial_number. 640X480 becomes resolution 1, while 1280x720 adds
    // no entry.
    const QJsonObject master{{"brand_name", "Vontra"},
                             {"company_name", "Quildo"},
                             {"credit_code", "C123"},
                             {"serial_number", "C123"},
                             {"camera_name", "Master camera"},
                             {"camera_type", 0},
                             {"device_index", 2},
                             {"camera_path", ""},
                             {"device_model", ""},
                             {"device_pid_vid", "vid_0C45&pid_6366"},
                             {"resolution_info",
                              QJsonArray{QJsonObject{{"width", 640}, {"height", 480}, {"resolution_index", 1}}}}};
    // Device 1 fails with 5, yet statuCode is 0: one camera that answers is enough for success.
    QTest::newRow("lower-case x skipped, second camera absent")
        << QStringLiteral("capGetDeviceInfo=0,5\ninfo0=6366|C123|0C45|Quildo|Vontra|640X480,1280x720")
        << QJsonObject{{"cmd", "get_camera_info"}, {"statuCode", 0}, {"message", "成功"}, {"camera_info", QJsonArray{master}}};
}

void DocumentCameraTest::cameraInfo()
{
    QFETCH(QString, lines);
    QFETCH(QJsonObject, expected);
    script(lines);
    DocumentCamera camera;
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"get_camera_info"})")), expected);
    // Device 1 is asked even when device 0 has failed, and the library is opened once before both.
    QCOMPARE(log(), (QStringList{"capOpen -1", "capGetDeviceInfo 0", "capGetDeviceInfo 1"}));
    QVERIFY(camera.deviceIsOpen());

    // A record without terminators is read within each field's width.
    QFile raw(m_dir.filePath(QStringLiteral("raw.info")));
    QVERIFY(raw.open(QIODevice::WriteOnly));
    // Filling the record to its full size leaves no zero byte at which a string read could stop.
    raw.write(QByteArray(CameraDeviceInfo::kSize, 'A'));
    raw.close();
    script(QStringLiteral("info0.raw=%1\ncapGetDeviceInfo=0,1").arg(raw.fileName()));
    const QJsonObject hostile = command(camera, QStringLiteral(R"({"cmd":"get_camera_info"})"));
    const QJsonObject entry = hostile.value("camera_info").toArray().first().toObject();
    // 56 and 92 are the widths of these two fields; a read running on into the next field would
    // give a longer string.
    QCOMPARE(entry.value("company_name").toString().size(), 56);
    QCOMPARE(entry.value("brand_name").toString().size(), 92);
    // A run of the letter A holds no capital X between two numbers, so no resolution comes out of
    // it.
    QCOMPARE(entry.value("resolution_info").toArray().size(), 0);
}

void DocumentCameraTest::previewOpensAndPushesFrames()
{
    script(QStringLiteral("frames=%1").arg(frame("red.jpg", Qt::red)));
    DocumentCamera camera;
    QSignalSpy frames(&camera, &DocumentCamera::sendGphotoMsg);
    // camera_name is an object here to show that the reply hands the value back as received
    // instead of turning it into text.
    const QJsonObject r = command(camera, QStringLiteral(
        R"({"cmd":"playvideo","video_frame_w":1280,"video_frame_h":720,"camera_type":0,"camera_index":3,"camera_name":{"x":1},"client_id":"c7"})"));
    QCOMPARE(r, (QJsonObject{{"cmd", "play_video_status"}, {"statuCode", 0}, {"message", "打开成功"},
                             {"camera_index", 3}, {"camera_path", ""}, {"camera_type", 0},
                             {"camera_name", QJsonObject{{"x", 1}}}, {"client_id", "c7"}}));
    // The index 3 is passed on, and width and height are joined with a capital X. Just the first
    // two calls are compared, as photographs for the preview may follow.
    QCOMPARE(log().mid(0, 2), (QStringList{"capOpen -1", "capOpenMasterVideo 0 3 0 1280X720"}));
    // Waiting runs the event loop, without which the frame timer could not fire.
    QVERIFY(frames.wait(10000));
    const QImage pushed = imagetext::decode(QByteArray::fromBase64(frames.first().first().toString().toLatin1()));
    QCOMPARE(pushed.size(), QSize(64, 48));
    // JPEG is lossy, so pure red comes back only roughly; the test asks for a high value, not for
    // 255.
    QVERIFY(qRed(pushed.pixel(10, 10)) > 200);
    // The entry ends in a blank because the last argument, the mask text, is empty for a preview.
    // The list is searched for the whole entry, so the blank has to match.
    QVERIFY(log().contains(QStringLiteral("capPhotographMaster %1 0 0 ").arg(CameraLibrary::instance().previewPath())));

    // A second playvideo closes and reopens the library and keeps the timer.
    script(QString());
    command(camera, QStringLiteral(R"({"cmd":"playvideo","camera_type":0})"));
    // A request without a size reaches the library as 0X0, and one without camera_index as index
    // 0.
    QCOMPARE(log().mid(0, 3), (QStringList{"capClose", "capOpen -1", "capOpenMasterVideo 0 0 0 0X0"}));
    QVERIFY(camera.frameTimerRunning());
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"stopvideo"})")),
             (QJsonObject{{"cmd", "stopvideo"}, {"statuCode", 0}, {"message", "打开成功"}}));
    QVERIFY(!camera.frameTimerRunning());
    QVERIFY(!camera.deviceIsOpen());
}

void DocumentCameraTest::openFailureStopsThePreview()
{
    script(QStringLiteral("capOpen=12\ncapOpen.msg=camera busy"));
    DocumentCamera camera;
    // A failed capOpen answers with errCode and errMsg, whereas a failed video open further down
    // answers with statuCode and message. Clients see both forms.
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"playvideo","camera_type":0})")),
             (QJsonObject{{"cmd", "play_video_status"}, {"errCode", 12}, {"errMsg", "camera busy"}}));
    // After the failed capOpen no video open is tried.
    QCOMPARE(log(), QStringList{"capOpen -1"});
    QVERIFY(!camera.frameTimerRunning());

    script(QStringLiteral("capOpenVideo=4\ncapOpenVideo.msg=no video"));
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"playvideo","camera_type":1})")),
             (QJsonObject{{"cmd", "play_video_status"}, {"statuCode", 4}, {"message", "no video"}}));
    QVERIFY(!camera.frameTimerRunning());
}

void DocumentCameraTest::secondaryPreviewUsesTheStoredSize()
{
    DocumentCamera camera;
    // The index is text instead of a number and is read as 0.
    command(camera, QStringLiteral(R"({"cmd":"playvideo","camera_type":1,"camera_index":"two"})"));
    QCOMPARE(log(), (QStringList{"capOpen -1", "capOpenVideo 0 0 0"}));
    // The tick is called directly, so the check does not depend on the timer interval. No event
    // loop has run since playvideo, hence the last log entry belongs to this call.
    camera.frameTick();
    QCOMPARE(log().last(), QStringLiteral("capPhotographSecondary %1 0").arg(CameraLibrary::instance().previewPath()));
    camera.stopFrameTimer();
}

void DocumentCameraTest::takePicture()
{
    script(QStringLiteral("frames=%1").arg(frame("blue.jpg", Qt::blue)));
    DocumentCamera camera;
    QJsonObject r = command(camera, QStringLiteral(
        R"({"cmd":"take_pic","rotate_angle":1,"camera_type":0,"camera_index":1,"mask_text":"仅供办理"})"));
    // rotate_angle 1 arrives at the library as 90 degrees. The photograph is the sole call:
    // take_pic does not open the library itself.
    QCOMPARE(log(), QStringList{QStringLiteral("capPhotographMaster %1 90 1 仅供办理").arg(CameraLibrary::instance().photoPath())});
    // The default of -1 keeps a missing key apart from a real 0, which plain toInt() would not.
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(r.value("err_code").toInt(-1), 0);
    const QString data = r.value("pic_data_arr").toArray().first().toObject().value("pic_data").toString();
    QVERIFY(!imagetext::decode(QByteArray::fromBase64(data.toLatin1())).isNull());
    QCOMPARE(QFile(CameraLibrary::instance().photoPath()).permissions() & 0x0077, QFile::Permissions());

    // A failed photograph leaves no file: the reply is still success, with no picture.
    script(QStringLiteral("capPhotographSecondary=3"));
    r = command(camera, QStringLiteral(R"({"cmd":"take_pic","camera_type":1})"));
    QCOMPARE(r.value("statuCode").toInt(-1), 0);
    QCOMPARE(r.value("pic_data_arr").toArray().first().toObject().value("pic_data").toString(), QString());
    // The blue picture was at this path a moment ago. Its absence shows that an old photograph
    // cannot be returned in place of the failed one.
    QVERIFY(!QFile::exists(CameraLibrary::instance().photoPath()));
}

void DocumentCameraTest::stopWithoutPreview()
{
    script(QStringLiteral("capClose=6\ncapClose.msg=not open"));
    DocumentCamera camera;
    // The close is attempted although no preview was started, and the library's own code and
    // message are passed on.
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"stopvideo"})")),
             (QJsonObject{{"cmd", "stopvideo"}, {"statuCode", 6}, {"message", "not open"}}));
    QCOMPARE(command(camera, QStringLiteral(R"({"cmd":"show_static_edge"})")),
             (QJsonObject{{"cmd", "show_static_edge"}, {"statuCode", 0}, {"message", "打开成功"}}));
    // show_static_edge succeeded without a library call, so the close is the only entry.
    QCOMPARE(log(), QStringList{"capClose"});
    // Not JSON, not an object, no or unknown command: no reply.
    for (const char *text : {"{", "[1]", "{}", R"({"cmd":"STOPVIDEO"})", R"({"cmd":7})"})
        QCOMPARE(command(camera, text), QJsonObject());
}

void DocumentCameraTest::httpPaths()
{
    // The HTTP entry points are static and need no DocumentCamera object; they work on the shared
    // library instance.
    QCOMPARE(DocumentCamera::openVideo(0, 1280, 720), (QJsonObject{{"errCode", 0}, {"errMsg", "打开成功"}}));
    QCOMPARE(log(), (QStringList{"capOpen -1", "capOpenMasterVideo 0 0 0 1280X720"}));

    script(QStringLiteral("capOpen=21\ncapOpen.msg=打开失败了"));
    QCOMPARE(DocumentCamera::openVideo(1, 0, 0), (QJsonObject{{"errCode", 21}, {"errMsg", "打开失败了"}}));
    QCOMPARE(log(), QStringList{"capOpen -1"});

    script(QStringLiteral("frames=%1").arg(frame("green.jpg", Qt::green)));
    const QJsonObject photo = DocumentCamera::takePhoto(1, 2);
    QCOMPARE(log(), QStringList{QStringLiteral("capPhotographSecondary %1 2").arg(CameraLibrary::instance().photoPath())});
    QCOMPARE(photo.value("errMsg").toString(), QStringLiteral("成功"));
    QVERIFY(!photo.value("data").toString().isEmpty());

    script(QStringLiteral("capPhotograph=8\ncapPhotograph.msg=no paper"));
    // Unlike take_pic, which reports success without a picture, takePhoto passes on the code of
    // the failed photograph and leaves data empty.
    QCOMPARE(DocumentCamera::takePhoto(0, 0), (QJsonObject{{"data", ""}, {"errCode", 8}, {"errMsg", "no paper"}}));
    QCOMPARE(DocumentCamera::closeVideo(), (QJsonObject{{"errCode", 0}, {"errMsg", "关闭成功"}}));
}

// The HTTP threads and the application thread photograph at once: the library sees one call at a
// time, and each caller reads a whole picture.
void DocumentCameraTest::photographsNeverOverlap()
{
    const QString big = frame("big.jpg", Qt::yellow, QSize(640, 480));
    // The delay keeps each call inside the library long enough for the threads to meet. The two
    // frames differ in size, so a file read while another is written would be likely to break
    // decoding.
    script(QStringLiteral("delay=20\nframes=%1,%2").arg(big, frame("small.jpg", Qt::cyan, QSize(32, 32))));
    QList<QFuture<QJsonObject>> http;
    for (int i = 0; i < 6; ++i)
        http << QtConcurrent::run([] { return DocumentCamera::takePhoto(1, 0); });
    DocumentCamera camera;
    for (int i = 0; i < 6; ++i) {
        const QJsonObject r = command(camera, QStringLiteral(R"({"cmd":"take_pic","camera_type":1})"));
        QVERIFY(!r.value("pic_data_arr").toArray().first().toObject().value("pic_data").toString().isEmpty());
    }
    // result() blocks until that photograph is done, so the log is complete when it is counted
    // below: 6 from the pool plus 6 from this thread make 12.
    for (auto &f : http)
        QVERIFY(!imagetext::decode(QByteArray::fromBase64(f.result().value("data").toString().toLatin1())).isNull());
    QCOMPARE(log().size(), 12);
    QVERIFY(!log().join(QLatin1Char('\n')).contains(QLatin1String("OVERLAP")));
}

void DocumentCameraTest::overlay()
{
    // The local name hides the helper frame() in this test. On a black picture, any brightness in
    // the result comes from the overlay alone.
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(Qt::black);
    const QImage canvas = DocumentCamera::composeFaceOverlay(QStringLiteral(":/Image/faceback.png"), frame);
    QCOMPARE(canvas.size(), frame.size());
    QCOMPARE(qRed(canvas.pixel(320, 200)), 0);        // the face window lets the frame through
    QVERIFY(qRed(canvas.pixel(10, 10)) > 80);          // the veil lightens the rest
    QVERIFY(qRed(canvas.pixel(10, 10)) < 120);
    QCOMPARE(qAlpha(canvas.pixel(10, 10)), 255);
    // An overlay that cannot be loaded gives a null image instead of the bare frame.
    QVERIFY(DocumentCamera::composeFaceOverlay(QStringLiteral(":/Image/none.png"), frame).isNull());
    // A frame of another size gets the overlay scaled to it.
    QCOMPARE(DocumentCamera::composeFaceOverlay(QStringLiteral(":/Image/faceback.png"), frame.scaled(320, 240)).size(),
             QSize(320, 240));
}

// Builds a QCoreApplication, so no display is needed, while timers and signal waits still have an
// event loop.
QTEST_GUILESS_MAIN(DocumentCameraTest)
#include "tst_documentcamera.moc"
