#pragma once

// A history database of its own for each test: "cardhistory.sqlite" made by the program's own
// createConnection in a temporary working directory, with helpers to put rows into it.

#include "desktop/shell/startup.h"
#include "platform/profile.h"

#include <QCoreApplication>
#include <QFile>

#include <QDate>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

struct HistoryRow {
    QString number;
    QString name;
    QString dt;
    QByteArray photo;
    QString sex = QStringLiteral("1");
    QString nation = QStringLiteral("01");
};

class HistoryDb {
public:
    HistoryDb()
    {
        QDir::setCurrent(dir.path());
        const QSqlError error = createConnection();
        if (error.isValid())
            qFatal("createConnection: %s", qPrintable(error.text()));
    }
    ~HistoryDb()
    {
        const QString name = QSqlDatabase::database().connectionName();
        QSqlDatabase::database().close();
        QSqlDatabase::removeDatabase(name);
    }

    // Today at the given time, in dt's own form.
    static QString today(const char *time)
    {
        return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd ")) + QLatin1String(time);
    }

    qlonglong insert(const HistoryRow &row)
    {
        QSqlQuery q;
        q.prepare(QStringLiteral("insert into idcard_info(number, name, sex, nation, zp_data, dt) "
                                 "values(?, ?, ?, ?, ?, ?)"));
        q.addBindValue(row.number);
        q.addBindValue(row.name);
        q.addBindValue(row.sex);
        q.addBindValue(row.nation);
        q.addBindValue(row.photo);
        q.addBindValue(row.dt);
        if (!q.exec())
            qFatal("insert: %s", qPrintable(q.lastError().text()));
        return q.lastInsertId().toLongLong();
    }

    static QStringList column(const QString &sql)
    {
        QStringList out;
        QSqlQuery q(sql);
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    QTemporaryDir dir;
};

// idstation's program set-up, with a configuration file beside the test that starts no reading.
inline bool initIdstationTest()
{
    initProgram(Profile::Desktop);
    QCoreApplication::setApplicationName(QStringLiteral("idstation"));
    QFile ini(QCoreApplication::applicationDirPath() + "/idstation.ini");
    return ini.open(QIODevice::WriteOnly | QIODevice::Truncate) && ini.write("[reader]\nstartAutoRead=0\n") > 0;
}
