#include "settingmainwindow.h"
#include "ui_settingmainwindow.h"

#include "carddata/sdtusbdriverdevice.h"
#include "platform/samprotocal.h"
#include "platform/zvhiddevice.h"
#include "samnumber.h"

#include <QDebug>

namespace {

// The maker's HID reader; bus and address 0 take the first one attached.
const QUsbDevice::Id kHidReader(0x5752, 0x0483, 0, 0);
constexpr int kVendorPort = 1001;
constexpr int kSetTimeoutMs = 1000;
constexpr int kSuccessShownMs = 3000;

} // namespace

SettingMainWindow::SettingMainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::SettingMainWindow)
{
    ui->setupUi(this);
    hidDevice = new ZVHidDevice(kHidReader, this);
    connect(hidDevice, &ZVDevice::deviceClosed, this, &SettingMainWindow::onDeviceClosed);
    sdtDevice = new SDTUSBDriverDevice(kVendorPort, this);
}

SettingMainWindow::~SettingMainWindow()
{
    // The devices are children and go after this body: a failure they report then finds no form.
    hidDevice->disconnect(this);
    delete ui;
}

void SettingMainWindow::report(bool success, const QString &message, int timeoutMs)
{
    statusBar()->setStyleSheet(success ? QStringLiteral("color:green") : QStringLiteral("color:red"));
    statusBar()->showMessage(message, timeoutMs);
}

void SettingMainWindow::onDeviceClosed()
{
    ui->label_result->clear();
}

void SettingMainWindow::on_pushButton_ReadSAMID_clicked()
{
    ui->label_result->clear();
    if (!sdtDevice->openDevice()) {
        report(false, QStringLiteral("打开设备失败"));
        return;
    }
    report(true, QStringLiteral("打开设备成功"));
    QByteArray samId;
    const int r = sdtDevice->GetSAMIDToStr(samId);
    if (r != 0) {
        report(false, QStringLiteral("获取SAM模块号失败 %1").arg(r));
        return;
    }
    qDebug().noquote() << "sam id " << samId;
    ui->lineEdit_SAMID->setText(QString::fromLatin1(samId));
    statusBar()->showMessage(QStringLiteral("获取SAM模块号成功"), kSuccessShownMs);
}

void SettingMainWindow::on_pushButton_SetSAMID_clicked()
{
    const QString text = ui->lineEdit_SAMID->text();
    ui->label_result->clear();
    const SamNumber number = samNumberToBytes(text);
    if (number.error == SamNumber::Format) {
        report(false, QStringLiteral("SAM模块编号格式错误"));
        return;
    }
    if (number.error == SamNumber::Data) {
        report(false, QStringLiteral("SAM模块编号数据错误，数值应小于4,294,967,295"));
        return;
    }
    qDebug().noquote() << "sam data " << number.bytes.toHex();

    if (!hidDevice->openDevice()) {
        report(false, QStringLiteral("打开设备失败"));
        return;
    }
    report(true, QStringLiteral("打开设备成功"));

    SAMProtocal frame;
    frame.data = samNumberSetCommand(number.bytes);
    if (!hidDevice->sendAndRecvProtocal(&frame, kSetTimeoutMs)) {
        report(false, QStringLiteral("发送数据失败"));
        return;
    }
    const QByteArray replyHex = frame.data.toHex();
    qDebug().noquote() << " out  " << replyHex;
    if (replyHex == "091290") {
        report(true, QStringLiteral("设置SAM模块号成功"), kSuccessShownMs);
        ui->label_result->setText(QStringLiteral("设置SAM模块号成功"));
        return;
    }
    report(false, QStringLiteral("设置SAM模块号失败 %1").arg(QString::fromLatin1(replyHex)));
}
