#include "dialogfinger.h"

DialogFinger::DialogFinger(QWidget *parent) : QDialog(parent) {}

bool DialogFinger::initDevice(int)
{
    return false;
}

void DialogFinger::setCardFP(const QByteArray &) {}
