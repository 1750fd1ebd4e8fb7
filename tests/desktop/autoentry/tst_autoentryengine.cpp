/*
 * Runs the entry engine tick by tick against a recording injector, the real clipboard and an ini
 * file in a temporary directory, then compares the recorded key events, the clipboard's text and
 * the captured log lines. Ticks put text on the clipboard in this thread while keystrokes run in
 * pool threads, so a test waits for the keyboard task before it reads events. Settings and events
 * start empty for each test. The card record and the captured messages carry over, so a test that
 * depends on them must fill or clear them itself.
 */
#include "carddata/idcardinfo.h"
#include "desktop/autoentry/entryengine.h"
#include "tests/desktop/autoentry/recordinginjector.h"

#include <QApplication>
#include <QClipboard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <QMutex>

#include <memory>

namespace {

// Every message as "<type> <category> <text>", with the type as debug, info or warning.
QStringList g_messages;
// Guards g_messages, because the engine's pool threads may log while the test thread reads.
QMutex g_messagesLock;
QtMessageHandler g_previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Indexed by the numeric value of QtMsgType, in which info comes last (4), after fatal (3).
    static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
    {
        QMutexLocker l(&g_messagesLock);
        g_messages << QStringLiteral("%1 %2 %3").arg(names[type], context.category, text);
    }
    // Passed on after the lock is released: the mutex is not recursive, so a message logged from
    // within the previous handler would otherwise deadlock.
    g_previousHandler(type, context, text);
}

QStringList messagesWith(const QString &part)
{
    QMutexLocker l(&g_messagesLock);
    return g_messages.filter(part);
}

// A resident card's text block with the name, sex code and number given, the rest blanks.
std::string residentBlock(const QString &name, QChar sexCode, const QString &number = QString())
{
    // 128 UTF-16 units make the 256-byte block. The name starts at 0, the sex code sits at 15 and
    // the number starts at 61, so a name longer than 15 characters would run into the sex code.
    QString t(128, QLatin1Char(' '));
    t.replace(0, name.size(), name);
    t[15] = sexCode;
    t.replace(61, number.size(), number);
    std::string b(256, '\0');
    for (int i = 0; i < 128; ++i) {
        // Low byte first: 张 is U+5F20 and becomes the bytes 20 5F.
        b[2 * i] = char(t[i].unicode() & 0xFF);
        b[2 * i + 1] = char(t[i].unicode() >> 8);
    }
    return b;
}

} // namespace

class TestAutoEntryEngine : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first and can still write its file while the
    // directory exists.
    QScopedPointer<QSettings> settings;
    RecordingInjector keys;
    IDCardInfo card;

    // The limit of 500 ticks turns an item that is never consumed into a failure instead of a
    // hang. The closing check returns only from this helper, so the calling test runs on after a
    // failure.
    void runAll(QStringList &pending, const QStringList &doc = {}, int docType = -1, QStringList *typed = nullptr)
    {
        // Ticks until the list is empty, noting the clipboard's text at each paste.
        for (int guard = 0; !pending.isEmpty() && guard < 500; ++guard) {
            // Key 17 is Ctrl, pressed once for each paste. A higher count after the tick means
            // that this tick pasted, so the clipboard then holds the typed text.
            const int pastes = keys.events.count("down 17");
            autoEntryTick(pending, doc, docType, card, *settings, QApplication::clipboard());
            waitForEntryKeys();
            if (typed && keys.events.count("down 17") > pastes)
                *typed << QApplication::clipboard()->text();
        }
        QVERIFY(pending.isEmpty());
    }

    // Another program takes the clipboard back at once (a clipboard manager, a remote desktop),
    // `times` times or for ever (-1), leaving "前一位" on it.
    QMetaObject::Connection resistClipboard(int times)
    {
        QClipboard *clip = QApplication::clipboard();
        // Set before the connection is made, so this change does not use up one of the `times`.
        clip->setText(QStringLiteral("前一位"));
        // Shared pointers, because the lambda is not mutable and both values must last from one
        // signal to the next.
        auto left = std::make_shared<int>(times);
        auto taking = std::make_shared<bool>(false);
        return connect(clip, &QClipboard::dataChanged, this, [clip, left, taking] {
            if (*taking || *left == 0)
                return;
            // Starting from -1 the count moves away from 0, so the resistance does not end until
            // the caller disconnects.
            --*left;
            *taking = true;
            // This setText emits dataChanged again; `taking` keeps the nested call from answering
            // itself.
            clip->setText(QStringLiteral("前一位"));
            *taking = false;
        });
    }

private slots:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(keepMessage); }
    void init()
    {
        // The same file serves every test, hence the clear() that follows.
        settings.reset(new QSettings(dir.filePath("c.ini"), QSettings::IniFormat));
        settings->clear();
        keys.events.clear();
        setEntryInjector(&keys);
    }
    // Also runs after a failed test, so the engine does not keep a pointer to an injector that was
    // local to the test.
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
        // With no sequence stored, the split still gives one empty item, not an empty list.
        settings->remove("set/set");
        startAutoEntry(*settings, pending);
        QCOMPARE(pending, QStringList{""});
    }

    void sequenceInOrder()
    {
        // Covers each kind of item: "..", a text to paste; two named keys; "key", which is
        // consumed without any event; and an empty text, which is pasted too and so leaves the
        // clipboard empty at the end.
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
        // Occupies the engine's watcher with a task that lasts until `release` is set. The tick
        // must then leave both items in the list, and the flag must be set before waiting or the
        // wait would not return.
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
        // The name comes from the document, but the end date is read from the card record, which
        // the document has emptied. Only the two separators of year-month-day remain, although the
        // document has 20300515.
        QCOMPARE(typed, (QStringList{"ZHANG SAN", "--"}));
    }

    void noPasteWithoutInjectorErrorsLeavingKeysDown()
    {
        // An injector whose key-downs fail sends no up for them and never holds Ctrl.
        class Failing : public RecordingInjector {
        public:
            // Records the event before reporting failure, so the test can see which keys were
            // tried.
            bool keyEvent(int vk, bool down) override { RecordingInjector::keyEvent(vk, down); return false; }
        } failing;
        setEntryInjector(&failing);
        QStringList pending{"abc", "Enter键"};
        runAll(pending);
        QCOMPARE(failing.events.filter("up ").size(), 0);
        QCOMPARE(failing.events.filter("down 86").size(), 0);
    }

    void restartWhileTyping()
    {
        // A pass reply arrives while a card's sequence is half typed: typing starts again from the
        // first item, with the pass's data.
        QCOMPARE(card.parseTextInfo(residentBlock(QStringLiteral("张三"), QLatin1Char('1'))), 0);
        settings->setValue("out/isout", 1);
        settings->setValue("set/set", "姓名###TAB键###性别");
        QStringList pending;
        startAutoEntry(*settings, pending);
        QStringList typed;
        QStringList doc;
        // A single tick, not runAll, so that the sequence stops after the name with two items
        // left.
        autoEntryTick(pending, doc, -1, card, *settings, QApplication::clipboard());
        waitForEntryKeys();
        typed << QApplication::clipboard()->text();
        QCOMPARE(pending, (QStringList{"TAB键", "性别"}));

        doc = QStringList{"李四", "19900307", "20300515", "女", "C123", "CHN", "CHN", "NULL", "LI SI", "/p.jpg"};
        startAutoEntry(*settings, pending);
        QCOMPARE(pending, (QStringList{"姓名", "TAB键", "性别"}));
        runAll(pending, doc, 1, &typed);
        QCOMPARE(typed, (QStringList{"张三", "李四", "女"}));
        // The first run was cut off before its TAB, so only the restarted run presses it.
        QCOMPARE(keys.events.count("down 9"), 1);
        QVERIFY(card.getName().empty()); // a document empties the card record
    }

    void clipboardThatNeverTakesTheText()
    {
        QClipboard *clip = QApplication::clipboard();
        const QMetaObject::Connection back = resistClipboard(-1);
        QStringList pending{"张三", "Enter键"};
        runAll(pending);
        disconnect(back);
        QCOMPARE(clip->text(), QStringLiteral("前一位"));
        // No paste: it would type what the clipboard held, the previous field or person.
        QCOMPARE(keys.events, (QStringList{"wait 10", "down 13", "wait 10", "up 13"}));
        // The log line stays; the card data it carries shows as lengths below level 6.
        QCOMPARE(messagesWith("clip,in,count="),
                 QStringList{"debug idstation.autoentry clip,in,count=21,clip=<3 chars>,str=<2 chars>"});
        // A clipboard that takes the text after a few tries still pastes.
        const QMetaObject::Connection late = resistClipboard(3);
        pending = QStringList{"李四"};
        QStringList typed;
        runAll(pending, {}, -1, &typed);
        disconnect(late);
        QCOMPARE(typed, QStringList{"李四"});
        // Three lost tries and a fourth that holds give count=4.
        QCOMPARE(messagesWith("clip,in,count=4").size(), 1);
    }

    void cardDataStaysOutOfTheLog()
    {
        // The lines that speak of the typed fields show them as lengths below level 6: a
        // counter's log keeps the debug level.
        const QString name = QStringLiteral("张三"), number = QStringLiteral("11010519900307123X");
        QCOMPARE(card.parseTextInfo(residentBlock(name, QLatin1Char('1'), number)), 0);
        settings->setValue("out/isout", 1);
        settings->setValue("set/set", "证件号码###姓名");
        {
            QMutexLocker l(&g_messagesLock);
            // Drops what earlier tests logged, so that only this run's lines are searched for the
            // name and number.
            g_messages.clear();
        }
        QStringList pending;
        startAutoEntry(*settings, pending);
        const QMetaObject::Connection back = resistClipboard(2);
        QStringList typed;
        runAll(pending, {}, -1, &typed);
        disconnect(back);
        QCOMPARE(typed, (QStringList{number, name}));
        QCOMPARE(messagesWith("证件号码:"), QStringList{"debug idstation.autoentry 证件号码: <18 chars>"});
        QCOMPARE(messagesWith("clip,in,count=3").size(), 1);
        // Searches the captured lines of every category for the plain values, not just the two
        // lines checked above.
        const QStringList carrying = messagesWith(number) + messagesWith(name);
        QVERIFY2(carrying.isEmpty(), qPrintable(carrying.join('\n')));
    }

    void ctrlReleasedOnEveryWayOut_data()
    {
        QTest::addColumn<int>("refusedKey");
        QTest::addColumn<bool>("noV");
        QTest::addColumn<QStringList>("want");
        // Refused key 0 matches no key used here, so this row fails only on the lookup of V, after
        // Ctrl is already down.
        QTest::newRow("V not on the keymap") << 0 << true << QStringList{"wait 50", "down 17", "wait 10", "up 17"};
        QTest::newRow("V refused") << 86 << false
                                   << QStringList{"wait 50", "down 17", "wait 10", "down 86", "wait 10", "wait 10", "up 17"};
        // A Ctrl that did not go down is not held, so no release follows.
        QTest::newRow("Ctrl refused") << 17 << false << QStringList{"wait 50", "down 17"};
    }

    void ctrlReleasedOnEveryWayOut()
    {
        // A Ctrl left down would turn the clerk's own typing into shortcuts.
        class Refusing : public RecordingInjector {
        public:
            int refused = 0;
            bool noV = false;
            // The base call comes first, so a refused key is still recorded.
            bool keyEvent(int vk, bool down) override { return RecordingInjector::keyEvent(vk, down) && vk != refused; }
            int keyOfChar(QChar c) override { return noV ? -1 : RecordingInjector::keyOfChar(c); }
        } k;
        QFETCH(int, refusedKey);
        QFETCH(bool, noV);
        QFETCH(QStringList, want);
        k.refused = refusedKey;
        k.noV = noV;
        pasteKeystroke(k);
        QCOMPARE(k.events, want);
    }

    void noDisplayWarnsOnceAndConsumesTheItems()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        os::XTestKeyInjector xtest;
        setEntryInjector(&xtest);
        QStringList pending{"张三", "Enter键", "F2键", "李四"};
        runAll(pending);
        // Restored only if it was set before. A failure inside runAll returns to this function, so
        // the variable is put back even then.
        if (!display.isNull())
            qputenv("DISPLAY", display);
        QVERIFY(!xtest.available());
        // Four items need the keyboard, yet the warning appears once.
        QCOMPARE(messagesWith("no X display").size(), 1);
    }
};

// Creates a QApplication, which the clipboard needs.
QTEST_MAIN(TestAutoEntryEngine)
#include "tst_autoentryengine.moc"
