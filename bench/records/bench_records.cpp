// Times the history dialog on a history of 200,000 rows (1 KiB photo records, 20,000 numbers
// read ten times each): the query button until the last row is shown, against the same SELECT
// stepped through forward-only in the same run; a row press (detail pane, photo, read count and
// read times) against the bare count of the number's reads; and the memory the process holds.
//
//   bench_records [ROWS] [PRESSES]     (QT_QPA_PLATFORM=offscreen is set by the program)

#include "desktop/records/cardmodel.h"
#include "desktop/records/cardquerydialog.h"
#include "desktop/records/cardqueryform.h"
#include "desktop/shell/idcarddemomainwindow.h"
#include "desktop/shell/startup.h"
#include "platform/appconfig.h"
#include "platform/profile.h"
#include "samplecards.h"
#include "idstationbench.h"

#include <QApplication>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// Ten fixed digits and the remainder padded to eight give 18 characters. Row 20005 leaves 5 and
// becomes 110101198000000005, the same number as row 5, so 200,000 rows hold each number ten
// times.
QString number(int i)
{
    return QStringLiteral("1101011980%1").arg(i % 20000, 8, 10, QLatin1Char('0'));
}

// All rows go in under one transaction; otherwise every insert would be a commit of its own and
// filling would take far longer.
void fillHistory(int rows)
{
    const auto &rec = samplecards::card(QStringLiteral("resident")).photo.record;
    const QByteArray photo(reinterpret_cast<const char *>(rec.data()), int(rec.size()));
    QSqlDatabase db = QSqlDatabase::database();
    db.transaction();
    QSqlQuery q;
    // The seven placeholders are filled by position, so the addBindValue calls below must keep the
    // order number, name, address, authority, period, photo, time.
    q.prepare("insert into idcard_info(card_version, number, name, sex, nation, born, address, authority, "
              "period, english_name, zp_data, dt) values('1', ?, ?, '1', '01', '19800101', ?, ?, ?, '', ?, ?)");
    const QDateTime start(QDate(2024, 1, 1), QTime(8, 0));
    for (int i = 0; i < rows; ++i) {
        q.addBindValue(number(i));
        q.addBindValue(QStringLiteral("某人%1").arg(i % 97));
        q.addBindValue(QStringLiteral("北京市东城区某街道某号"));
        q.addBindValue(QStringLiteral("北京市公安局东城分局"));
        q.addBindValue(QStringLiteral("20200101-20400101"));
        q.addBindValue(photo);
        // Rows are 7 seconds apart, so 200,000 of them span about 16 days. Written year first with
        // fixed widths, the texts sort in time order, which the query's between and order by rely
        // on.
        q.addBindValue(start.addSecs(i * 7).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        q.exec();
    }
    db.commit();
}

// Runs the step once and returns its wall time in milliseconds with the fraction kept, as a row
// press may take less than one.
double ms(const std::function<void()> &step)
{
    QElapsedTimer t;
    t.start();
    step();
    return double(t.nsecsElapsed()) / 1e6;
}

// The key includes the colon, as in "VmRSS:". What follows it is trimmed and cut at the first
// space, so "VmRSS:   5120 kB" gives 5120. Returns -1 if the file cannot be opened or has no such
// line.
long statusKiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The dialog's SELECT with the same bounds, stepped through once, every value read.
int forwardOnly(const QString &from, const QString &to)
{
    QSqlQuery q;
    // Set before the query runs, so that the driver need not keep the rows already passed; that
    // makes this the leanest way to step through the result.
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "select card_version, number, name, sex, nation, born, address, authority, period, phonenum, "
        "english_name, note1, note2, note3, dt, zp_data, id from idcard_info where dt between ? and ? order by dt desc"));
    q.addBindValue(from);
    q.addBindValue(to);
    q.exec();
    int rows = 0;
    while (q.next()) {
        // 17 is the number of columns in the SELECT and must change with it. The values are
        // dropped, but fetching them, photo included, is part of the cost compared.
        for (int c = 0; c < 17; ++c)
            q.value(c);
        ++rows;
    }
    return rows;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must precede the QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    initProgram(Profile::Desktop);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("idstation"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int rows = argc > 1 ? qMax(1, atoi(argv[1])) : 200000;
    const int presses = argc > 2 ? qMax(1, atoi(argv[2])) : 200;
    QTemporaryDir dir;
    if (!openBenchIdstation(dir))
        return 1;
    fillHistory(rows);
    std::printf("history: %d rows, %d numbers, database %.1f MiB\n", rows, qMin(rows, 20000),
                double(QFileInfo(QStringLiteral("cardhistory.sqlite")).size()) / 1048576.0);

    // Declared before the dialog, its parent role requires it: locals are destroyed in reverse, so
    // the dialog is gone before the window would delete its children, which must not include an
    // object on the stack.
    IDCardDemoMainWindow window;
    CardQueryDialog dialog(&window);
    dialog.show();
    // A range wide enough to take in every row of the filled history, which starts in 2024. The
    // bounds are then read back from the widgets, so the bare SELECT gets the same texts.
    dialog.ui->queryStartDate->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
    dialog.ui->queryEndDate->setDateTime(QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59)));
    const QString from = dialog.ui->queryStartDate->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString to = dialog.ui->queryEndDate->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Lets the showing of the dialog finish, so its events count neither in the memory baseline
    // nor in the first round.
    QCoreApplication::processEvents();
    const long rssBefore = statusKiB("VmRSS:");

    for (int round = 0; round < 3; ++round) {
        int stepped = 0;
        const double bare = ms([&] { stepped = forwardOnly(from, to); });
        // The slot is called directly in place of a click. Processing the events belongs to the
        // timed step, since scrolling alone only requests the repaint.
        const double shown = ms([&] {
            dialog.on_btnQuery_clicked();
            dialog.ui->tableCardHistory->scrollToBottom();
            QCoreApplication::processEvents();
        });
        // Looks up the row under the viewport's lowest pixel; "yes" is printed only if that is the
        // model's last row.
        const int last = dialog.ui->tableCardHistory->rowAt(dialog.ui->tableCardHistory->viewport()->height() - 1);
        std::printf("round %d  button to last row shown %9.1f ms (%d rows, last shown %s)  forward-only SELECT "
                    "%8.1f ms (%d rows)  ratio %5.2f\n",
                    round, shown, dialog.historyModel->rowCount(),
                    last == dialog.historyModel->rowCount() - 1 ? "yes" : "no", bare, stepped, shown / bare);
    }
    std::printf("memory: RSS %.1f MiB after the queries (%.1f MiB before them), peak %.1f MiB\n",
                double(statusKiB("VmRSS:")) / 1024.0, double(rssBefore) / 1024.0, double(statusKiB("VmHWM:")) / 1024.0);

    const int shownRows = dialog.historyModel->rowCount();
    double press = 0, count = 0;
    for (int i = 0; i < presses; ++i) {
        // The stride of 7919 scatters the presses over the table instead of walking neighbouring
        // rows: 0, 7919, 15838 and, at i = 26, 205894 % 200000 = 5894. The product is taken in 64
        // bits because it passes the int range from about i = 271,000.
        const int row = int((qint64(i) * 7919) % shownRows);
        const QModelIndex index = dialog.historyModel->index(row, 1);
        press += ms([&] {
            dialog.ui->tableCardHistory->setCurrentIndex(index);
            QCoreApplication::processEvents();
        });
        // Fetched between the two timed steps, so that it counts in neither.
        const QString n = index.data().toString();
        // The query is built and prepared anew each time, and next() is inside the timing so that
        // the count is really fetched.
        count += ms([&] {
            QSqlQuery q;
            q.prepare(QStringLiteral("select count(*) from idcard_info where number = ?"));
            q.addBindValue(n);
            q.exec();
            q.next();
        });
    }
    std::printf("row press %8.3f ms  bare count %7.3f ms  (mean of %d, the count is %4.1f%% of the press)\n",
                press / presses, count / presses, presses, 100.0 * count / press);
    return 0;
}
