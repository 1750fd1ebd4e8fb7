#pragma once

#include <QByteArray>
#include <QDialog>

// The fingerprint comparison dialog. Stand-in: no scanner library is ever found.
class DialogFinger : public QDialog {
    Q_OBJECT
public:
    explicit DialogFinger(QWidget *parent = nullptr);
    bool initDevice(int library);
    void setCardFP(const QByteArray &fingerprints);
};
