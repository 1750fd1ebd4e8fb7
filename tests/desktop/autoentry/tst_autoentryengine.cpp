#include "carddata/idcardinfo.h"
#include "desktop/autoentry/entryengine.h"
#include "tests/desktop/autoentry/recordinginjector.h"

#include <QApplication>
#include <QClipboard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <mutex>

// The recording injector may be called from a pool thread.
class LockedInjector : public RecordingInjector {
public:
    std::mutex m;
    bool keyEvent(int vk, bool down) override { std::lock_guard<std::mutex> l(m); return RecordingInjector::keyEvent(vk, down); }
    void sleepMs(int ms) override { std::lock_guard<std::mutex> l(m); RecordingInjector::sleepMs(ms); }
};

class TestAutoEntryEngine : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QScopedPointer<QSettings> settings;
    LockedInjector keys;
    IDCardInfo card;

    void runAll(QStringList &pending, const QStringList &doc = {}, int docType = -1, QStringList *typed = nullptr)
    {
        // Ticks until the list is empty, noting each pasted text.
        for (int guard = 0; !pending.isEmpty() && guard < 500; ++guard) {
            const int before = pending.size();
            autoEntryTick(pending, doc, docType, card, *settings, QApplication::clipboard());
            if (typed && pending.size() < before && keys.events.contains("down 17"))
                *typed << QApplication::clipboard()->text();
            waitForEntryKeys();
        }
        QVERIFY(pending.isEmpty());
    }

private slots:
    void init()
    {
        settings.reset(new QSettings(dir.filePath("c.ini"), QSettings::IniFormat));
        settings->clear();
        keys.events.clear();
        setEntryInjector(&keys);
    }
    void cleanup() { setEntryInjector(nullptr); }

    void startNeedsIsOut()
    {
        QStringList pending{"x"};
        settings->setValue("set/set", "a###b");
        startAutoEntry(*settings, pending);
        QCOMPARE(pending, QStringList{"x"}); // off: pending items stay
        settings->setValue("out/isout", 1);
        startAutoEntry(*settings, pending);
        QCOMPARE(pending, (QStringList{"a", "b"}));
        settings->remove("set/set");
        startAutoEntry(*settings, pending);
        QCOMPARE(pending, QStringList{""});
    }

    void sequenceInOrder()
    {
        QStringList pending{"..", "TAB键", "key", "Enter键", ""};
        runAll(pending);
        const QStringList paste{"wait 50", "down 17", "wait 10", "down 86", "wait 10", "up 86", "wait 10", "up 17"};
        QStringList want = paste;
        want << "wait 100" << "down 9" << "up 9" << "wait 10" << "down 13" << "wait 10" << "up 13";
        want << paste;
        QCOMPARE(keys.events, want);
        QCOMPARE(QApplication::clipboard()->text(), QString());
    }

    void busyWatcherHoldsTheItem()
    {
        QStringList pending{"Enter键", "F2键"};
        std::atomic<bool> release{false};
        g_outWatcher.setFuture(QtConcurrent::run([&] { while (!release) QThread::msleep(5); }));
        autoEntryTick(pending, {}, -1, card, *settings, QApplication::clipboard());
        QCOMPARE(pending.size(), 2);
        release = true;
        waitForEntryKeys();
        runAll(pending);
        QCOMPARE(keys.downs(), 2);
    }

    void documentEmptiesTheCard()
    {
        card.parseTextInfo(std::string(256, ' '));
        const QStringList doc{"ZHANG SAN", "19900307", "20300515", "男", "E1", "CHN", "CHN", "NULL", "/p.jpg"};
        QStringList pending{"姓名", "有效结束日期"};
        QStringList typed;
        runAll(pending, doc, 0, &typed);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("--"));
    }

    void noPasteWithoutInjectorErrorsLeavingKeysDown()
    {
        // An injector whose key-downs fail sends no up for them and never holds Ctrl.
        class Failing : public RecordingInjector {
        public:
            bool keyEvent(int vk, bool down) override { RecordingInjector::keyEvent(vk, down); return false; }
        } failing;
        setEntryInjector(&failing);
        QStringList pending{"abc", "Enter键"};
        runAll(pending);
        QCOMPARE(failing.events.filter("up ").size(), 0);
        QCOMPARE(failing.events.filter("down 86").size(), 0);
    }
};

QTEST_MAIN(TestAutoEntryEngine)
#include "tst_autoentryengine.moc"
