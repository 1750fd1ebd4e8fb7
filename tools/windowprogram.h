#pragma once

// The entry of the one-window test programs: UTF-8 as the local 8-bit code page (as in every
// program, so nothing depends on LANG), console output written as every log record is, the
// application object, the window, the event loop.

#include "os/consolelog.h"

#include <QApplication>
#include <QTextCodec>

template <typename Window>
int runWindowProgram(int argc, char *argv[])
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    os::installConsoleLog();
    QApplication app(argc, argv);
    Window window;
    window.show();
    return app.exec();
}
