/*
 * Lays out the entry form, marks impossible dates and sends the number and two dates out together
 * on submission. Typed text passes a validator first, and each change then reaches markDate
 * through textChanged. A date button opens its own popup calendar, and a click there writes the
 * day into the matching edit, which runs the same check. Some slots are connected by hand and
 * others by object name, so the names given in the constructor are part of the wiring.
 */
#include "passport.h"
#include "formwidgets.h"
#include "platform/logsetup.h"

#include <QCalendarWidget>
#include <QDebug>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace {

QLabel *bigLabel(QWidget *parent, const char *name, const QString &text)
{
    QLabel *l = named<QLabel>(parent, name);
    l->setText(text);
    QFont f = l->font();
    f.setPointSize(15);
    l->setFont(f);
    return l;
}

// Judges only a complete entry: 20230229 turns red, while 2023022 is still being typed and stays
// plain. The empty style sheet takes the red away once the text is corrected.
void markDate(QLineEdit *edit, const QString &text)
{
    edit->setStyleSheet(text.size() == 8 && !passPort::isValidDate(text) ? QStringLiteral("color: red;")
                                                                          : QString());
}

} // namespace

passPort::passPort(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("护照信息录入"));
    resize(531, 251);
    setFont(QFont(QStringLiteral("楷体"), 11));
    auto *grid = new QGridLayout(this);
    grid->addWidget(bigLabel(this, "label", QStringLiteral("护照号码:")), 0, 0);
    lineEdit_num = named<QLineEdit>(this, "lineEdit_num");
    lineEdit_num->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[a-zA-Z0-9]*")), lineEdit_num));
    grid->addWidget(lineEdit_num, 0, 1);

    // Allows a partial entry, so the user can type digit by digit, but no ninth digit. Both date
    // edits share it, hence the form as its parent.
    auto *dateValidator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,8}")), this);
    // Builds one date row: a group box holding the label and edit in an inner widget, with the
    // calendar button beside it. It captures locals by reference and is called only within this
    // constructor.
    auto dateRow = [&](const char *box, const char *holder, const char *layout, const char *label,
                       const QString &text, QLineEdit *edit, const char *button, int row) {
        QGroupBox *g = named<QGroupBox>(this, box);
        auto *outer = new QHBoxLayout(g);
        QWidget *w = named<QWidget>(g, holder);
        auto *h = new QHBoxLayout(w);
        h->setObjectName(QLatin1String(layout));
        h->addWidget(bigLabel(w, label, text));
        edit->setPlaceholderText(QStringLiteral("YYYYMMDD"));
        edit->setClearButtonEnabled(true);
        edit->setValidator(dateValidator);
        // Adding the edit to this layout makes the inner widget its parent in place of the form.
        h->addWidget(edit);
        outer->addWidget(w);
        QPushButton *b = named<QPushButton>(g, button);
        b->setText(QStringLiteral("日历"));
        outer->addWidget(b);
        grid->addWidget(g, row, 0, 1, 2);
    };
    lineEdit_birthday = new QLineEdit(this);
    lineEdit_birthday->setObjectName(QStringLiteral("lineEdit_birthday"));
    lineEdit_expireDate = new QLineEdit(this);
    lineEdit_expireDate->setObjectName(QStringLiteral("lineEdit_expireDate"));
    dateRow("groupBox", "horizontalLayoutWidget", "horizontalLayout", "label_2", QStringLiteral("生日   :"),
            lineEdit_birthday, "pushButton_2", 1);
    dateRow("groupBox_2", "horizontalLayoutWidget_2", "horizontalLayout_2", "label_3",
            QStringLiteral("有效期  :"), lineEdit_expireDate, "pushButton_3", 2);
    label_message = named<QLabel>(this, "label_message");
    grid->addWidget(label_message, 3, 0);
    QPushButton *submit = named<QPushButton>(this, "pushButton");
    submit->setText(QStringLiteral("提交"));
    QFont f = submit->font();
    f.setPointSize(15);
    submit->setFont(f);
    grid->addWidget(submit, 3, 1);

    calendar = named<QCalendarWidget>(this, "calendar");
    calendar2 = named<QCalendarWidget>(this, "calendar2");
    for (QCalendarWidget *c : {calendar, calendar2}) {
        // The popup flag turns the child into a window of its own that closes on a click outside
        // it. The form still owns it.
        c->setWindowFlags(Qt::Popup);
        c->hide();
    }
    // These slots have names that do not follow the on_name_signal pattern, so connectSlotsByName
    // would not find them.
    connect(lineEdit_birthday, &QLineEdit::textChanged, this, &passPort::validateDateInput);
    connect(lineEdit_expireDate, &QLineEdit::textChanged, this, &passPort::validateDateInput2);
    connect(calendar, &QCalendarWidget::clicked, this, &passPort::updateDateFromCalendar);
    connect(calendar2, &QCalendarWidget::clicked, this, &passPort::updateDateFromCalendar2);
    // Connects the on_ slots to the number edit and the three buttons. The search goes down
    // through nested children, so the buttons inside the group boxes are found, but they must
    // exist and be named by now.
    QMetaObject::connectSlotsByName(this);
}

passPort::~passPort() = default;

// Splits the text by position and lets QDate judge it: 20240229 gives 2024, 2, 29 and is valid,
// 20230229 is not. A part that is no number converts to 0, which QDate rejects as year, month or
// day.
bool passPort::isValidDate(const QString &text)
{
    if (text.size() != 8)
        return false;
    return QDate(text.leftRef(4).toInt(), text.midRef(4, 2).toInt(), text.rightRef(2).toInt()).isValid();
}

// setText emits textChanged again and re-enters this slot; the comparison ends that, because the
// second pass finds the text already in upper case.
void passPort::on_lineEdit_num_textChanged(const QString &text)
{
    const QString upper = text.toUpper();
    if (upper != text)
        lineEdit_num->setText(upper);
}

void passPort::validateDateInput(const QString &text)
{
    markDate(lineEdit_birthday, text);
}

void passPort::validateDateInput2(const QString &text)
{
    markDate(lineEdit_expireDate, text);
}

void passPort::openCalendar(QCalendarWidget *c, QLineEdit *edit)
{
    const QString text = edit->text();
    // Opens at the date already entered, or at today when the text is incomplete or impossible.
    c->setSelectedDate(isValidDate(text) ? QDate::fromString(text, QStringLiteral("yyyyMMdd"))
                                         : QDate::currentDate());
    // The calendar is a window of its own, so the edit's lower left corner has to be given in
    // screen coordinates.
    c->move(edit->mapToGlobal(QPoint(0, edit->height())));
    c->show();
    c->setFocus();
}

void passPort::on_pushButton_2_clicked()
{
    openCalendar(calendar, lineEdit_birthday);
}

void passPort::showCalendar()
{
    openCalendar(calendar, lineEdit_birthday);
}

void passPort::on_pushButton_3_clicked()
{
    openCalendar(calendar2, lineEdit_expireDate);
}

void passPort::showCalendar2()
{
    openCalendar(calendar2, lineEdit_expireDate);
}

// The clicked day is already the calendar's selected date, so the argument is not needed. The
// setText also triggers validateDateInput.
void passPort::updateDateFromCalendar(const QDate &)
{
    lineEdit_birthday->setText(calendar->selectedDate().toString(QStringLiteral("yyyyMMdd")));
    calendar->hide();
}

void passPort::updateDateFromCalendar2(const QDate &)
{
    lineEdit_expireDate->setText(calendar2->selectedDate().toString(QStringLiteral("yyyyMMdd")));
    calendar2->hide();
}

void passPort::on_pushButton_clicked()
{
    const QString number = lineEdit_num->text();
    if (number.isEmpty())
        label_message->setText(QStringLiteral("信息缺失!"));
    // The validator does not apply to setText, and the date edits are public, so dashed text can
    // be put in by code; 2030-01-31 goes out as 20300131.
    const QString birth = lineEdit_birthday->text().remove(QLatin1Char('-'));
    const QString expiry = lineEdit_expireDate->text().remove(QLatin1Char('-'));
    qDebug().noquote() << "startTime:" << personal(birth);
    qDebug().noquote() << "endTime:" << personal(expiry);
    // The order matters: getPassPortMessage reads the number, birth date and expiry date by index.
    emit sendPassPortMessage({number, birth, expiry});
    close();
}
