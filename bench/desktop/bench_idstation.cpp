// Times idstation's completion of a read from a fixed outcome (the resident sample card): the
// card record filled, the portrait decoded, the face painted, the history row inserted and the
// read-time list queried, against showing the bare template in the card label. Measured on an
// empty history and on one of 200,000 rows, each with the time of the read-time query alone.
//
//   bench_idstation [ROUNDS]     (QT_QPA_PLATFORM=offscreen is set by the program)

#include "desktop/shell/idcarddemomainwindow.h"
#include "desktop/shell/mainwindowform.h"
#include "desktop/shell/startup.h"
#include "platform/appconfig.h"
#include "platform/profile.h"
#include "samplecards.h"
#include "idstationbench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

namespace {

ReadOutcome fixedOutcome()
{
    const samplecards::SampleCard &card = samplecards::card(QStringLiteral("resident"));
    ReadOutcome o;
    o.textBlock = card.text;
    o.photoBlock = QByteArray(reinterpret_cast<const char *>(card.photo.record.data()), int(card.photo.record.size()));
    o.readerExists = true;
    return o;
}

// One completion, driven as the job's end drives it.
void complete(IDCardDemoMainWindow &w, const ReadOutcome &outcome)
{
    QFutureInterface<ReadOutcome> done;
    done.reportStarted();
    done.reportResult(outcome);
    done.reportFinished();
    w.readRunning = true;
    w.readWatcher.setFuture(done.future());
    while (w.readRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

double msPer(int rounds, const std::function<void()> &step)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i)
        step();
    return double(t.nsecsElapsed()) / 1e6 / rounds;
}

void fillHistory(int rows)
{
    QSqlDatabase db = QSqlDatabase::database();
    db.transaction();
    QSqlQuery q;
    q.prepare("insert into idcard_info(number, name, zp_data, dt) values(?, ?, ?, ?)");
    const QByteArray photo(1024, 'p');
    for (int i = 0; i < rows; ++i) {
        q.addBindValue(QStringLiteral("1101011980%1").arg(i, 8, 10, QLatin1Char('0')));
        q.addBindValue(QStringLiteral("某人"));
        q.addBindValue(photo);
        q.addBindValue(QStringLiteral("2025-01-01 08:00:00"));
        q.exec();
    }
    db.commit();
}

void measure(IDCardDemoMainWindow &w, int rounds, const char *label)
{
    const ReadOutcome outcome = fixedOutcome();
    complete(w, outcome); // warm-up
    const double template_ = msPer(rounds, [&] {
        w.ui->labelIDCard->setPixmap(QPixmap(QStringLiteral(":/res/local2.png")));
        QCoreApplication::processEvents();
    });
    const double completion = msPer(rounds, [&] { complete(w, outcome); });
    const double query = msPer(rounds, [&] { w.showReadTimes(QStringLiteral("110101198001010017")); });
    std::printf("%-22s completion %8.3f ms  bare template %7.3f ms  ratio %6.2f  read-time list %7.3f ms (%4.1f%%)\n",
                label, completion, template_, completion / template_, query, 100.0 * query / completion);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    initProgram(Profile::Desktop);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("idstation"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 50;
    QTemporaryDir dir;
    if (!openBenchIdstation(dir))
        return 1;
    IDCardDemoMainWindow window;
    window.show();
    measure(window, rounds, "empty history");
    fillHistory(200000);
    measure(window, rounds, "200,000 rows");
    return 0;
}
