// The engine typing into a real window: an Xvfb server of the test's own, the target program
// (keytarget) holding the keyboard focus, and the engine on xcb pressing keys through XTest while
// its own clipboard serves the pasted texts.

#include "carddata/idcardinfo.h"
#include "desktop/autoentry/entryengine.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An Xvfb of our own, on the display number it picks itself (-displayfd).
class XServer {
public:
    ~XServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The display name, or empty when the server did not come up within 20 s.
    std::string start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // Its keymap compiler's warnings are no concern of the test.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        return c == '\n' && !number.empty() ? ':' + number : std::string();
    }

private:
    pid_t pid_ = -1;
};

} // namespace

class TestAutoEntryKeys : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QProcess target;
    QStringList lines;

    // The target's lines of one kind ("key" or "text"), without the kind.
    QStringList said(const QString &kind) const
    {
        QStringList out;
        for (const QString &l : lines)
            if (l.startsWith(kind + ' '))
                out << l.mid(kind.size() + 1);
        return out;
    }
    static QString text(const QString &encoded) { return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toLatin1())); }

private slots:
    void initTestCase()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        // The slow unwinder that the leak suppressions need makes every allocation of the target
        // costly; on a loaded machine it then took its paste from the clipboard only after the
        // engine had put the next item there. The target checks no leaks.
        env.remove("LSAN_OPTIONS");
        target.setProcessEnvironment(env);
        target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(&target, &QProcess::readyReadStandardOutput, this, [this] {
            while (target.canReadLine())
                lines << QString::fromUtf8(target.readLine()).trimmed();
        });
        target.start(QStringLiteral(KEYTARGET_BIN), QStringList());
        QVERIFY(target.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(lines.contains("ready"), 30000);
    }

    void cleanupTestCase()
    {
        target.terminate();
        target.waitForFinished();
    }

    void typesIntoTheFocusedWindow()
    {
        QFile block(QStringLiteral(SAMPLE_CARDS "/resident/text.bin"));
        QVERIFY(block.open(QIODevice::ReadOnly));
        IDCardInfo card;
        QCOMPARE(card.parseTextInfo(block.readAll().toStdString()), 0);
        const QString name = QString::fromStdString(card.getName()), sex = QString::fromStdString(card.getSex());
        QVERIFY(!name.isEmpty() && !sex.isEmpty());

        QSettings settings(dir.filePath("c.ini"), QSettings::IniFormat);
        settings.setValue("out/isout", 1);
        settings.setValue("set/set", QStringLiteral("姓名###TAB键###性别###Enter键"));
        QStringList pending;
        startAutoEntry(settings, pending);
        QCOMPARE(pending.size(), 4);
        // The main window's 200 ms tick. Each item changes the target's text once. The target asks
        // for the clipboard when it handles Ctrl+V; on a busy machine that came after the next
        // ticks had put the next item there, and it pasted that one. The engine cannot see when
        // a program has taken its paste, so here the next item waits until the last one shows.
        QTimer tick;
        int started = 0;
        connect(&tick, &QTimer::timeout, this, [&] {
            if (said("text").size() < started)
                return;
            const int before = pending.size();
            autoEntryTick(pending, {}, -1, card, settings, QApplication::clipboard());
            started += before - pending.size();
        });
        tick.start(200);
        QTRY_VERIFY_WITH_TIMEOUT(pending.isEmpty() && !g_outWatcher.isRunning(), 20000);
        const QString all = name + '\t' + sex + '\n';
        QTRY_VERIFY2_WITH_TIMEOUT(!said("text").isEmpty() && text(said("text").constLast()) == all,
                                  qPrintable(lines.join(" | ")), 10000);
        tick.stop();

        // Each step arrived whole and in order; the texts came from our clipboard.
        QStringList texts;
        for (const QString &t : said("text"))
            texts << text(t);
        QCOMPARE(texts, (QStringList{name, name + '\t', name + '\t' + sex, all}));
        // Ctrl, then V with Ctrl; Tab and Return come without a modifier, so Ctrl was released.
        const QString ctrl = QStringLiteral("1000021 4000000"), ctrlV = QStringLiteral("56 4000000 %16");
        QCOMPARE(said("key"), (QStringList{ctrl, ctrlV, "1000001 0 %09", ctrl, ctrlV, "1000004 0 %0D"}));

        // No key is left down.
        Display *d = XOpenDisplay(nullptr);
        QVERIFY(d);
        char down[32];
        XQueryKeymap(d, down);
        XCloseDisplay(d);
        QCOMPARE(QByteArray(down, 32), QByteArray(32, '\0'));
    }
};

int main(int argc, char **argv)
{
    // Static, so that it outlives the injector's own connection, which closes at exit.
    static XServer x;
    const std::string display = x.start();
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", display.c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestAutoEntryKeys t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_autoentrykeys.moc"
