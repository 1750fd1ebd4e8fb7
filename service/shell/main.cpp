#include "platform/profile.h"
#include "platform/zvdevice.h"
#include "service/shell/startup.h"

#include <malloc.h>

int main(int argc, char **argv)
{
#ifdef __GLIBC__
    // glibc gives every thread that allocates an arena of its own; with up to a hundred HTTP
    // connection threads the service would keep the pages of each of them. A few arenas shared
    // by all threads keep the resident size near what is in use.
    mallopt(M_ARENA_MAX, 4);
#endif
    initProgram(Profile::Service);
    registerPlatformMetaTypes();
    Startup service(argc, argv);
    return service.runFromCommandLine();
}
