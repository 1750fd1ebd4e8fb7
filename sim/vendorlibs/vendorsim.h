#pragma once

// Test helpers for the simulated vendor libraries (see sdtapisim.h and getinfosim.cpp): where
// they are, the resource files that carry them under ":/idcard/", and the sdtapi fixture.

#include "sdtapisim.h"
#include "vendorsimpaths.h"

#include <QByteArray>
#include <QFile>
#include <QResource>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vendorsim {

// Resource sets: "idcard" (both libraries in full), "idcard-nofp" (sdtapi without
// SDT_ReadBaseFPMsg), "idcard-nogetbmp" (GetInfo without GetBmp).
inline QString resourceFile(const char *set)
{
    return QStringLiteral(VENDORSIM_RCC_DIR "/%1.rcc").arg(QLatin1String(set));
}

inline bool registerResources(const char *set)
{
    return QResource::registerResource(resourceFile(set));
}

inline bool unregisterResources(const char *set)
{
    return QResource::unregisterResource(resourceFile(set));
}

inline QByteArray fileBytes(const char *path)
{
    QFile f(QString::fromLocal8Bit(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fixture of the sdtapi simulator in a directory of its own, with the call log beside it.
// SDTAPI_SIM_FIXTURE points at it while the object lives.
class SdtapiFixture {
public:
    SdtapiFixture()
    {
        qputenv(SDTSIM_FIXTURE_VARIABLE, path().toLocal8Bit());
        write(QString());
    }
    ~SdtapiFixture() { qunsetenv(SDTSIM_FIXTURE_VARIABLE); }

    QString path() const { return m_dir.filePath(QStringLiteral("fixture.txt")); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("calls.log")); }
    QString dir() const { return m_dir.path(); }

    // Replaces the fixture (the log line is added); the result sequences start over.
    void write(const QString &lines)
    {
        QFile f(path());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QStringLiteral("log=%1\n").arg(logPath()).toUtf8());
        f.write(lines.toUtf8());
    }

    // The calls made since the last clearCalls, one line each ("SDT_OpenPort 1001").
    QStringList calls() const
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearCalls() { QFile::remove(logPath()); }

private:
    QTemporaryDir m_dir;
};

} // namespace vendorsim
