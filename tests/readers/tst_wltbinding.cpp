// The service's photo decoding binds libwlt.so from the program's directory on first use: while
// the file is missing or is no library every call answers 169 (LoadDLLError) and logs where it
// looked, and once it is placed there the next call decodes without a restart. This program has no copy beside it until the test makes one.

#include "readers/wltphoto.h"
#include "samplecards.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

namespace {
QStringList s_log;
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_log << message;
}
} // namespace

class TestWltBinding : public QObject {
    Q_OBJECT

    QString target() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/libwlt.so"); }

private slots:
    void initTestCase()
    {
        QFile::remove(target());
        qInstallMessageHandler(collect);
    }
    void cleanupTestCase() { QFile::remove(target()); }

    void bindsOnceTheLibraryIsThere()
    {
        const auto &rec = samplecards::card(QStringLiteral("resident")).photo.record;
        const QByteArray photo = QByteArray(reinterpret_cast<const char *>(rec.data()), int(rec.size())).toBase64();
        for (int i = 0; i < 2; ++i) {
            int code = -1;
            QVERIFY(decodeWltPhoto(photo, "jpg", 90, &code).isEmpty());
            QCOMPARE(code, 169);
        }
        QCOMPARE(s_log.filter("load wlt library error: libwlt.so is in none of "
                              + QCoreApplication::applicationDirPath()).size(), 2);
        // A file of that name that is no library: the same code, and the line names the file.
        {
            QFile broken(target());
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("not a library");
        }
        s_log.clear();
        int broken = -1;
        QVERIFY(decodeWltPhoto(photo, "jpg", 90, &broken).isEmpty());
        QCOMPARE(broken, 169);
        QCOMPARE(s_log.filter("load wlt library error " + target()).size(), 1);
        QVERIFY(QFile::remove(target()));
        // A record of the wrong size is refused before any binding.
        int code = -1;
        QVERIFY(decodeWltPhoto(photo.left(100), "jpg", 90, &code).isEmpty());
        QCOMPARE(code, 8);
        QVERIFY(QFile::copy(QStringLiteral(WLT_LIBRARY), target()));
        QVERIFY(!decodeWltPhoto(photo, "png", -1, &code).isEmpty());
        QCOMPARE(code, 0);
    }
};

QTEST_GUILESS_MAIN(TestWltBinding)
#include "tst_wltbinding.moc"
