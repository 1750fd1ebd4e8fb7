#include "os/consolelog.h"
#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "settingmainwindow.h"

#include <QApplication>

// devsetup reads no configuration and writes no log file: its lines go to standard error, written
// as every log record is.
int main(int argc, char *argv[])
{
    initProgram(Profile::Setup);
    os::installConsoleLog();
    QApplication app(argc, argv);
    registerPlatformMetaTypes();
    SettingMainWindow window;
    window.show();
    return app.exec();
}
