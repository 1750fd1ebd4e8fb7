#include "platform/profile.h"

#include <QTextCodec>

#include <atomic>

namespace {
std::atomic<Profile> g_profile{Profile::Service};
}

Profile profile()
{
    return g_profile.load(std::memory_order_relaxed);
}

void initProgram(Profile p)
{
    g_profile.store(p, std::memory_order_relaxed);
    // Results must not depend on LANG: the local 8-bit code page is always UTF-8.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}
