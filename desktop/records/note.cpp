/*
 * Builds the notes dialog in code, loads the newest row of a card number and writes the edits back
 * to that same row. The caller sets noteCardNum and then calls loadNote, which fills the fields
 * and keeps the row's dt in noteDateTime. Saving finds the row by number and dt together, so
 * loadNote has to come first. Both selects feed fill and must therefore list the same five columns
 * in the same order.
 */
#include "note.h"

#include <QDebug>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextEdit>

namespace {

// Makes a child at a fixed position, with no layout involved. The parent owns the widget and
// deletes it.
template <typename T>
T *placed(QWidget *parent, const char *name, int x, int y, int w, int h)
{
    T *widget = new T(parent);
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QLabel *label(QWidget *parent, const char *name, const QString &text, int y)
{
    QLabel *l = placed<QLabel>(parent, name, 20, y, 71, 21);
    l->setText(text);
    return l;
}

} // namespace

note::note(QWidget *parent) : QDialog(parent)
{
    resize(454, 379);
    setWindowTitle(QStringLiteral("Form"));
    label(this, "label_24", QStringLiteral("手机号：     "), 20);
    showPhoneNum_4 = placed<QLineEdit>(this, "showPhoneNum_4", 100, 20, 331, 21);
    label(this, "label_25", QStringLiteral("备注1："), 60);
    showNote1 = placed<QTextEdit>(this, "showNote1", 100, 60, 331, 81);
    label(this, "label_23", QStringLiteral("备注2："), 150);
    showNote2 = placed<QTextEdit>(this, "showNote2", 100, 150, 331, 81);
    label(this, "label_26", QStringLiteral("备注3："), 240);
    showNote3 = placed<QTextEdit>(this, "showNote3", 100, 240, 331, 81);
    QWidget *row = placed<QWidget>(this, "widget", 20, 330, 411, 41);
    auto *grid = new QGridLayout(row);
    grid->setObjectName(QStringLiteral("gridLayout"));
    pushButton_Save_4 = new QPushButton(QStringLiteral("保存"), row);
    pushButton_Save_4->setObjectName(QStringLiteral("pushButton_Save_4"));
    grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding), 0, 0);
    grid->addWidget(pushButton_Save_4, 0, 1);
    grid->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding), 0, 2);
    // Connects on_pushButton_Save_4_clicked by matching object names, so it must run after the
    // button has been named.
    QMetaObject::connectSlotsByName(this);
}

note::~note() = default;

// Reads by column position; the query must already stand on a row.
void note::fill(const QSqlQuery &query)
{
    showPhoneNum_4->setText(query.value(0).toString());
    showNote1->setPlainText(query.value(1).toString());
    showNote2->setPlainText(query.value(2).toString());
    showNote3->setPlainText(query.value(3).toString());
    noteDateTime = query.value(4).toString();
}

void note::loadNote()
{
    // SQLite takes the bare columns of an aggregate with max() from the row holding the maximum.
    QSqlQuery query;
    query.prepare(QStringLiteral(
        "select phonenum, note1, note2, note3, max(dt) from idcard_info where number = ?"));
    query.addBindValue(noteCardNum);
    qDebug().noquote() << query.lastQuery();
    if (!query.exec()) {
        qDebug() << "exec error " << query.lastError();
        return;
    }
    // An aggregate without GROUP BY yields one row even when nothing matches. For an unknown
    // number all its columns are NULL, so the fields and noteDateTime are emptied rather than
    // keeping the previous card's values.
    if (query.next())
        fill(query);
}

// Writes the fields to the loaded row, reads that row back and closes the dialog. Without a card
// number it only closes.
void note::on_pushButton_Save_4_clicked()
{
    if (noteCardNum.isEmpty()) {
        close();
        return;
    }
    QSqlQuery update;
    update.prepare(QStringLiteral(
        "update idcard_info set phonenum = ?, note1 = ?, note2 = ?, note3 = ? where number = ? and dt = ?"));
    update.addBindValue(showPhoneNum_4->text());
    update.addBindValue(showNote1->toPlainText());
    update.addBindValue(showNote2->toPlainText());
    update.addBindValue(showNote3->toPlainText());
    update.addBindValue(noteCardNum);
    // When no row was loaded this is a null string, bound as SQL NULL; "dt = NULL" is true for no
    // row, so nothing is changed.
    update.addBindValue(noteDateTime);
    qDebug().noquote() << update.lastQuery();
    if (update.exec())
        qDebug().noquote() << update.lastQuery();
    else
        qDebug() << "exec error " << update.lastError();

    // Refills the fields from the database, so they show what is stored there, whether or not the
    // update succeeded.
    QSqlQuery back;
    back.prepare(QStringLiteral(
        "select phonenum, note1, note2, note3, dt from idcard_info where number = ? and dt = ?"));
    back.addBindValue(noteCardNum);
    back.addBindValue(noteDateTime);
    qDebug().noquote() << back.lastQuery();
    if (back.exec()) {
        qDebug().noquote() << back.lastQuery();
        if (back.next())
            fill(back);
    } else {
        qDebug() << "exec error " << back.lastError();
    }
    close();
}
