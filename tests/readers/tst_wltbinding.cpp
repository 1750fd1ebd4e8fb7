// The service's photo decoding binds libwlt.so from the program's directory on first use: while
// the file is missing every call answers 169 (LoadDLLError), and once it is placed there the next
// call decodes without a restart. This program has no copy beside it until the test makes one.

#include "readers/wltphoto.h"
#include "samplecards.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

class TestWltBinding : public QObject {
    Q_OBJECT

    QString target() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/libwlt.so"); }

private slots:
    void initTestCase() { QFile::remove(target()); }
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
