#pragma once

// The console output of a program that keeps no log file (devsetup, facecheck, livecheck, and a
// program whose log is disabled): each of Qt's messages as one line on standard error, written
// as every log record is (see os/logline/logline.h: control characters escaped, cut to 1 KiB
// with its length).

#include <QtGlobal>

namespace os {

void consoleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Installs consoleMessage as Qt's message handler.
void installConsoleLog();

}  // namespace os
