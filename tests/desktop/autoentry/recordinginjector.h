#pragma once

#include "os/keyinjector.h"

#include <QStringList>

// Records key events and waits as "down 40", "up 40", "wait 10".
class RecordingInjector : public os::KeyInjector {
public:
    QStringList events;
    bool keyEvent(int vk, bool down) override
    {
        events << QStringLiteral("%1 %2").arg(down ? "down" : "up").arg(vk);
        return true;
    }
    int keyOfChar(QChar c) override { return c.toUpper().unicode() < 0x80 ? c.toUpper().unicode() : -1; }
    void sleepMs(int ms) override { events << QStringLiteral("wait %1").arg(ms); }
    int downs() const { return events.filter(QStringLiteral("down ")).size(); }
};
