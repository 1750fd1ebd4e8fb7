// A simulated adb for the recorder: it answers the few command lines the service runs, with a
// local folder standing in for the reader's /mnt/sdcard, and writes every call to a log.
//
// Scripted by the file named in CARDHUB_ADB_SCRIPT, one "key=value" a line:
//   sdcard=<folder>        the folder that stands for /mnt/sdcard (required for file commands)
//   log=<file>             each call appends its arguments, joined by blanks, as one line
//   devices=0              "adb devices" lists no device
//   hang=1                 the program sleeps for a minute before it answers (time-out tests)
//   output.<word>=<file>   the bytes of <file> are the whole output of the command whose first
//                          word after "shell" (or "devices", "pull") is <word>; "ls-l" for ls -l
//
// Answers (the device's lines end in "\r\r\n", as adb shell prints them):
//   devices                        "List of devices attached\n" and "SIM0001\tdevice\n"
//   shell date <MMddHHmmyyyy>      the date back
//   shell find /mnt/sdcard -type f -name "*<text>*"   every file whose name holds <text>
//   shell ls /mnt/sdcard/*.wav     every .wav file, or the shell's "No such file" line
//   shell ls -l /mnt/sdcard/*.wav  "-rw-rw---- 1 root sdcard_rw <size> <date> <time> <path>"
//   shell rm <path or /mnt/sdcard/*.wav>
//   pull <device path> <local path>  copies the file

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStringList>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {

const QString kSdcard = QStringLiteral("/mnt/sdcard/");
QMap<QString, QString> g_script;
QByteArray g_out;

void line(const QString &text)
{
    g_out += text.toUtf8() + "\r\r\n";
}

// The local file for a device path, or "" when the path is not directly below /mnt/sdcard.
QString localFile(const QString &devicePath)
{
    if (!devicePath.startsWith(kSdcard))
        return QString();
    const QString name = devicePath.mid(kSdcard.size());
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".."))
        return QString();
    return QDir(g_script.value(QStringLiteral("sdcard"))).filePath(name);
}

QFileInfoList wavFiles()
{
    return QDir(g_script.value(QStringLiteral("sdcard")))
        .entryInfoList({QStringLiteral("*.wav")}, QDir::Files, QDir::Name);
}

void shell(const QStringList &words)
{
    const QString cmd = words.value(0);
    if (cmd == QLatin1String("date")) {
        line(words.value(1));
    } else if (cmd == QLatin1String("find")) {
        QString pattern = words.value(words.indexOf(QStringLiteral("-name")) + 1);
        pattern.remove(QLatin1Char('"'));
        pattern.remove(QLatin1Char('*'));
        const QFileInfoList files =
            QDir(g_script.value(QStringLiteral("sdcard"))).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo &f : files)
            if (f.fileName().contains(pattern))
                line(kSdcard + f.fileName());
    } else if (cmd == QLatin1String("ls")) {
        const bool longForm = words.contains(QStringLiteral("-l"));
        const QFileInfoList files = wavFiles();
        if (files.isEmpty())
            line(QStringLiteral("ls: /mnt/sdcard/*.wav: No such file or directory"));
        for (const QFileInfo &f : files) {
            if (longForm)
                line(QStringLiteral("-rw-rw---- 1 root sdcard_rw %1 2026-12-17 10:00 %2%3")
                         .arg(f.size())
                         .arg(kSdcard, f.fileName()));
            else
                line(kSdcard + f.fileName());
        }
    } else if (cmd == QLatin1String("rm")) {
        for (const QString &target : words.mid(1)) {
            if (target == QLatin1String("/mnt/sdcard/*.wav")) {
                for (const QFileInfo &f : wavFiles())
                    QFile::remove(f.filePath());
            } else if (!localFile(target).isEmpty()) {
                if (!QFile::remove(localFile(target)))
                    line(QStringLiteral("rm: %1: No such file or directory").arg(target));
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);

    QFile script(qEnvironmentVariable("CARDHUB_ADB_SCRIPT"));
    if (script.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : script.readAll().split('\n')) {
            const int eq = raw.indexOf('=');
            if (eq > 0)
                g_script.insert(QString::fromUtf8(raw.left(eq)).trimmed(), QString::fromUtf8(raw.mid(eq + 1)).trimmed());
        }
    }
    if (g_script.contains(QStringLiteral("log"))) {
        QFile log(g_script.value(QStringLiteral("log")));
        if (log.open(QIODevice::Append))
            log.write(args.join(QLatin1Char(' ')).toUtf8() + '\n');
    }
    if (g_script.value(QStringLiteral("hang")) == QLatin1String("1"))
        QThread::sleep(60);

    // adb shell joins its arguments and the device's shell splits them again at blanks.
    QStringList words = args;
    if (words.value(0) == QLatin1String("shell"))
        words = args.mid(1).join(QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString word = words.value(0);
    if (word == QLatin1String("ls") && words.contains(QStringLiteral("-l")))
        word = QStringLiteral("ls-l");
    const QString fixed = g_script.value(QStringLiteral("output.") + word);
    if (!fixed.isEmpty()) {
        QFile f(fixed);
        if (f.open(QIODevice::ReadOnly))
            g_out = f.readAll();
    } else if (args.value(0) == QLatin1String("devices")) {
        g_out = "List of devices attached\n";
        if (g_script.value(QStringLiteral("devices")) != QLatin1String("0"))
            g_out += "SIM0001\tdevice\n";
    } else if (args.value(0) == QLatin1String("pull")) {
        const QString from = localFile(args.value(1));
        if (from.isEmpty() || !QFileInfo::exists(from)) {
            std::fprintf(stderr, "adb: error: remote object '%s' does not exist\n", qPrintable(args.value(1)));
            return 1;
        }
        QFile::remove(args.value(2));
        if (!QFile::copy(from, args.value(2)))
            return 1;
        g_out = QStringLiteral("%1: 1 file pulled.\n").arg(args.value(1)).toUtf8();
    } else if (args.value(0) == QLatin1String("shell")) {
        shell(words);
    }
    std::fwrite(g_out.constData(), 1, size_t(g_out.size()), stdout);
    return 0;
}
