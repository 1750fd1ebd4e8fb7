/*
 * Sets up the desktop profile, the application object and the meta types, then returns
 * runIdstation's exit code.
 */
#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "readers/zvcardreader.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    initProgram(Profile::Desktop);
    QApplication app(argc, argv);
    registerPlatformMetaTypes();
    ZVCardReader::registerMetaTypes();
    return runIdstation(app);
}
