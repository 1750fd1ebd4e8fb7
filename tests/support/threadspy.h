#pragma once

// A signal spy for signals that other threads emit. QSignalSpy appends on the emitting thread
// while the test reads the list on its own, with no lock between them. ThreadSpy records on the
// thread it was made in: an emission there is recorded at once, as QSignalSpy does, and one
// from another thread reaches it queued and is recorded when the test's thread runs its event
// loop (wait, QTRY_*, qWait). Its list is the same as QSignalSpy's: one entry per emission, the
// arguments as QVariants (their types must be registered meta-types, as any queued signal needs).

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

class ThreadSpy : public QObject, public QList<QList<QVariant>> {
public:
    template <typename Func>
    ThreadSpy(const typename QtPrivate::FunctionPointer<Func>::Object *sender, Func signal)
    {
        connect(sender, signal, this,
                [this](auto... args) { append(QList<QVariant>{QVariant::fromValue(args)...}); },
                Qt::AutoConnection);
    }

    // Runs the event loop until one more emission is recorded or `timeoutMs` has passed.
    bool wait(int timeoutMs = 5000)
    {
        const int before = size();
        return QTest::qWaitFor([&] { return size() > before; }, timeoutMs);
    }
};
