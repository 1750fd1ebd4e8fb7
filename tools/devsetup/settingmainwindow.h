#pragma once

// devsetup's one window: reads the module number of a reader's security module through the
// vendor library (SDTUSBDriverDevice, port 1001) and writes a new one into the maker's HID reader
// 0483:5752 (ZVHidDevice, the first one attached) with the SAM command 09 12. Every result goes
// to the status bar, green for a success step, red for a failure. Neither handler closes its
// device: each press opens it anew.

#include <QMainWindow>

class SDTUSBDriverDevice;
class ZVHidDevice;

namespace Ui {
class SettingMainWindow;
}

class SettingMainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit SettingMainWindow(QWidget *parent = nullptr);
    ~SettingMainWindow() override;

private slots:
    void onDeviceClosed();
    void on_pushButton_ReadSAMID_clicked();
    void on_pushButton_SetSAMID_clicked();

private:
    void report(bool success, const QString &message, int timeoutMs = 0);

    Ui::SettingMainWindow *ui;
    ZVHidDevice *hidDevice;
    SDTUSBDriverDevice *sdtDevice;
};
