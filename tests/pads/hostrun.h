#pragma once

// One run of a pad's host program: it prints key=value lines, which the checks read back by key
// (values() in the order they were printed).

#include <QMultiMap>
#include <QProcess>
#include <QStringList>

#include <algorithm>

struct HostRun {
    QMultiMap<QString, QString> out;
    int exitCode = -1;
    QString value(const QString &key) const { return out.value(key); }
    QStringList values(const QString &key) const
    {
        QStringList v = out.values(key);
        std::reverse(v.begin(), v.end());
        return v;
    }
};

// Starts program in p (set up by the caller), waits for it with a generous bound and reads its
// exit code and output lines into r. A run that hangs is killed and counts as crashed (-1).
inline void runHost(QProcess &p, const QString &program, const QStringList &args, HostRun *r)
{
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    r->exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const int eq = line.indexOf('=');
        r->out.insert(line.left(eq), line.mid(eq + 1));
    }
}
