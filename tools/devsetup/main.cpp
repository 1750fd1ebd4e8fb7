#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "settingmainwindow.h"

#include <QApplication>

// devsetup reads no configuration and writes no log file: its lines go to Qt's default output.
int main(int argc, char *argv[])
{
    initProgram(Profile::Setup);
    QApplication app(argc, argv);
    registerPlatformMetaTypes();
    SettingMainWindow window;
    window.show();
    return app.exec();
}
