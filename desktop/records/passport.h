#pragma once

#include <QDate>
#include <QStringList>
#include <QWidget>

class QCalendarWidget;
class QLabel;
class QLineEdit;
class QPushButton;

// The entry form of a document's number, birth date and expiry date (yyyyMMdd), the inputs that
// open a passport's or pass's chip. A top-level window; its submission goes out as one signal.
class passPort : public QWidget {
    Q_OBJECT
public:
    explicit passPort(QWidget *parent = nullptr);
    ~passPort() override;

    static bool isValidDate(const QString &text);

    QLineEdit *lineEdit_birthday = nullptr;
    QLineEdit *lineEdit_expireDate = nullptr;

signals:
    void sendPassPortMessage(QStringList entries);

public slots:
    void on_pushButton_clicked();
    void on_lineEdit_num_textChanged(const QString &text);
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void showCalendar();
    void showCalendar2();
    void updateDateFromCalendar(const QDate &date);
    void updateDateFromCalendar2(const QDate &date);
    void validateDateInput(const QString &text);
    void validateDateInput2(const QString &text);

private:
    void openCalendar(QCalendarWidget *calendar, QLineEdit *edit);

    QLineEdit *lineEdit_num = nullptr;
    QLabel *label_message = nullptr;
    QCalendarWidget *calendar = nullptr;
    QCalendarWidget *calendar2 = nullptr;
};
