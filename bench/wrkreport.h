#pragma once

// wrk's printed report read back by the load benchmarks: throughput, latency percentiles (wrk
// run with --latency), socket errors, and the "name value" lines that a benchmark's Lua done()
// writes.

#include <QRegularExpression>
#include <QString>

struct WrkReport {
    double rps = 0;
    QString p50, p90, p99;
    QString socketErrors = QStringLiteral("none");
    QString text;

    // The first capture of `pattern` in the report, empty when it does not match.
    QString grab(const QString &pattern) const
    {
        const QRegularExpressionMatch m = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    // A "name value" line of the benchmark's script; 0 when absent.
    qint64 counter(const QString &name) const { return grab(QStringLiteral("^%1 (\\d+)").arg(name)).toLongLong(); }
};

inline WrkReport readWrkReport(const QString &text)
{
    WrkReport r;
    r.text = text;
    r.rps = r.grab(QStringLiteral(R"(Requests/sec:\s+([\d.]+))")).toDouble();
    r.p50 = r.grab(QStringLiteral(R"(^\s+50%\s+(\S+))"));
    r.p90 = r.grab(QStringLiteral(R"(^\s+90%\s+(\S+))"));
    r.p99 = r.grab(QStringLiteral(R"(^\s+99%\s+(\S+))"));
    const QString errors = r.grab(QStringLiteral(R"(Socket errors: (.*)$)"));
    if (!errors.isEmpty())
        r.socketErrors = errors;
    return r;
}
