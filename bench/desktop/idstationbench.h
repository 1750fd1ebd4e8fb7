#pragma once

// idstation as the desktop benchmarks run it: an ini beside the program that keeps the reader
// from starting on its own, and the history database in a temporary folder made the working
// directory. False when the ini cannot be written or the database not opened.

#include "desktop/shell/startup.h"
#include "platform/appconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QTemporaryDir>

inline bool openBenchIdstation(const QTemporaryDir &dir)
{
    QFile ini(QCoreApplication::applicationDirPath() + "/idstation.ini");
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write("[reader]\nstartAutoRead=0\n");
    ini.close();
    configFilePath();
    QDir::setCurrent(dir.path());
    return createConnection().type() == QSqlError::NoError;
}
