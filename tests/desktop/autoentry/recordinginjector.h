#pragma once

#include "os/keyinjector.h"

#include <QStringList>

#include <mutex>

// Records key events and waits as "down 40", "up 40", "wait 10". The engine calls it from pool
// threads; read `events` once the last keyboard task has finished.
class RecordingInjector : public os::KeyInjector {
public:
    QStringList events;
    bool keyEvent(int vk, bool down) override
    {
        std::lock_guard<std::mutex> l(lock);
        events << QStringLiteral("%1 %2").arg(down ? "down" : "up").arg(vk);
        return true;
    }
    int keyOfChar(QChar c) override { return c.toUpper().unicode() < 0x80 ? c.toUpper().unicode() : -1; }
    void sleepMs(int ms) override
    {
        std::lock_guard<std::mutex> l(lock);
        events << QStringLiteral("wait %1").arg(ms);
    }
    int downs() const { return events.filter(QStringLiteral("down ")).size(); }

protected:
    std::mutex lock;
};
