// Preloaded into the test programs of a ThreadSanitizer build (scripts/tsan-suite). Qt from the
// distribution is not built with the race detector, so the synchronisation it does inside its
// own code is invisible to it: a QMutex taken by our code, a queued signal or a QThread joined
// by wait() would look like no synchronisation at all, and every access they order would be
// reported as a race. This library stands in front of those Qt calls (our code reaches them
// through the PLT) and tells the detector what they do, as acquire and release marks:
//
//   QMutex, QBasicMutex (slow paths), QReadWriteLock  lock: acquire; unlock: release
//   QWaitCondition::wait                              releases and re-acquires the lock; wake: release
//   QSemaphore                                        release: release; acquire: acquire
//   QMetaObject::activate, invokeMethod (by functor
//   or by name), QMetaMethod::invoke, postEvent        release on the sender or receiver
//   delivery of every event (Qt's notify callback)    acquire on the receiver and the sender
//   QThread::wait, isFinished                         acquire what the thread did last
//   a blocking queued call or signal returning         acquire what the receiver's slot did
//   QFutureInterfaceBase::reportFinished              release on the future's shared state
//   waitForFinished, isFinished, a future not running acquire it
//   QFutureInterfaceBase::derefT                      acquire and release it
//   QByteArray, QString letting go of shared data     acquire and release on its count
//
// A posting call is marked before and after it: Qt copies the arguments of a queued call inside
// the call, after the first mark, so the delivery of an event waits for the poster's second mark
// (at most 5 ms: a blocking queued call waits for its receiver in turn). A blocking call returns
// once Qt's semaphore is released after the slot; that semaphore is Qt's own, so the delivery of
// a blocking call is run by this library itself (Qt's notify, entered again) and marked after it.
// Qt's own calls to these functions inside libQt5Core are bound directly and are not seen; the
// detector does not see Qt's own memory accesses either, so they cannot be reported. A pool
// thread that takes a runnable from QThreadPool's queue is ordered after start() only when it
// was waiting for one (Qt's wait conditions wait in pthread calls, which the detector sees).
// The library needs no Qt to load: processes without Qt or without the detector (shells, the
// browser) load it too and it does nothing there.

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

extern "C" {
void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));
void __sanitizer_set_report_path(const char *path) __attribute__((weak));
}

namespace {

void acquire(const void *p)
{
    if (__tsan_acquire && p)
        __tsan_acquire(const_cast<void *>(p));
}

void release(const void *p)
{
    if (__tsan_release && p)
        __tsan_release(const_cast<void *>(p));
}

template <typename F>
F real(F *slot, const char *name)
{
    F f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        if (!f) {
            std::fprintf(stderr, "qtsync: %s not found\n", name);
            std::abort();
        }
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

#define REAL(ret, name, ...)                                                                        \
    static ret (*slot_##name)(__VA_ARGS__) = nullptr;                                               \
    ret (*call)(__VA_ARGS__) = real(&slot_##name, #name)

// QDeadlineTimer as passed by value (two eightbytes in registers).
struct Deadline {
    long long t1;
    unsigned t2;
    unsigned type;
};

// Events: the key of a delivered event is its receiver, and for a queued call also its sender
// (QAbstractMetaCallEvent keeps the sender right after QEvent's fields).
constexpr unsigned short kMetaCall = 43;
struct EventHead {
    void *vptr;
    void *d;
    unsigned short type;
    unsigned short flags;
};
static_assert(sizeof(EventHead) == 24, "QEvent's size");
constexpr size_t kEventSize = sizeof(EventHead);

// Posting calls in progress, by the object they are marked on: Qt copies a queued call's
// arguments inside the call, so a delivery waits (briefly: a blocking queued call waits for the
// receiver in turn) until the poster has made its second mark.
struct Posting {
    std::mutex lock;
    std::unordered_map<const void *, int> inFlight;
};
// Made when the library loads (below), before any thread: a lazily made one would be seen by
// the detector as shared without order, since the guard of a function's static is read in code
// the detector does not see.
Posting *g_posting = nullptr;
Posting &posting() { return *g_posting; }

struct PostMark {
    const void *key;
    explicit PostMark(const void *k) : key(k)
    {
        release(key);
        std::lock_guard<std::mutex> l(posting().lock);
        ++posting().inFlight[key];
    }
    ~PostMark()
    {
        release(key);
        std::lock_guard<std::mutex> l(posting().lock);
        if (--posting().inFlight[key] == 0)
            posting().inFlight.erase(key);
    }
};

void awaitPost(const void *key)
{
    for (int i = 0; key && i < 50; ++i) {
        {
            std::lock_guard<std::mutex> l(posting().lock);
            if (!posting().inFlight.count(key))
                return;
        }
        struct timespec ts {0, 100000};
        nanosleep(&ts, nullptr);
    }
}

// What the slot of a blocking call did is released on this key of the receiver (and of the
// sender, for a signal); the caller acquires it when the call returns.
const void *doneKey(const void *object)
{
    return object ? static_cast<const char *>(object) + 1 : nullptr;
}

thread_local const void *t_redelivering = nullptr;

bool onEvent(void **data)
{
    auto *e = static_cast<EventHead *>(data[1]);
    if (e && e == t_redelivering) {
        t_redelivering = nullptr;
        return false;  // our own delivery of a blocking call, below: marked already
    }
    awaitPost(data[0]);
    acquire(data[0]);
    if (!e || e->type != kMetaCall)
        return false;  // the event goes on to its receiver
    // QAbstractMetaCallEvent keeps the sender and then the semaphore of a blocking call right
    // after QEvent's fields.
    void *const *fields = reinterpret_cast<void *const *>(reinterpret_cast<char *>(e) + kEventSize);
    void *sender = fields[0];
    awaitPost(sender);
    acquire(sender);
    if (!fields[1])
        return false;
    using Notify = bool (*)(void *, void *);
    static Notify notify = reinterpret_cast<Notify>(
        dlsym(RTLD_DEFAULT, "_ZN16QCoreApplication15notifyInternal2EP7QObjectP6QEvent"));
    if (!notify)
        return false;
    t_redelivering = e;
    const bool result = notify(data[0], e);
    release(doneKey(data[0]));
    release(doneKey(sender));
    *static_cast<bool *>(data[2]) = result;
    return true;  // delivered: Qt releases the caller when it deletes the event, after this
}

std::once_flag g_callbackOnce;

void registerEventCallback()
{
    std::call_once(g_callbackOnce, [] {
        using Register = bool (*)(int, bool (*)(void **));
        auto reg = reinterpret_cast<Register>(
            dlsym(RTLD_DEFAULT, "_ZN9QInternal16registerCallbackENS_8CallbackEPFbPPvE"));
        if (reg && __tsan_acquire)
            reg(0 /* EventNotifyCallback */, onEvent);
    });
}

// Threads: what a QThread started by our code did last is released on the QThread once its
// start routine has returned (after Qt's own end of the thread); wait() and isFinished() wait
// for that mark before they acquire it.
struct ThreadEnd {
    std::mutex lock;
    std::unordered_map<const void *, unsigned long> started;  // QThread -> starts
    std::unordered_map<const void *, unsigned long> ended;    // QThread -> ends marked
};
ThreadEnd *g_threadEnd = nullptr;
ThreadEnd &threadEnd() { return *g_threadEnd; }

__attribute__((constructor)) void makeState()
{
    g_posting = new Posting;
    g_threadEnd = new ThreadEnd;
    // The report files are named here rather than by TSAN_OPTIONS' log_path: with log_path set
    // when the detector starts, a process that also preloads umockdev's library starts with no
    // environment at all (environ is null in main), and its re-execution under umockdev then
    // loses this library and the detector's options.
    if (const char *path = std::getenv("QTSYNC_REPORT_PATH"); path && *path && __sanitizer_set_report_path)
        __sanitizer_set_report_path(path);
}
thread_local const void *t_starting = nullptr;
std::atomic<bool> g_startsMarked{false};  // the detector's pthread_create came through ours

struct Start {
    void *(*routine)(void *);
    void *arg;
    const void *thread;
};

void *startThread(void *p)
{
    Start s = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    void *r = s.routine(s.arg);
    release(s.thread);
    std::lock_guard<std::mutex> l(threadEnd().lock);
    ++threadEnd().ended[s.thread];
    return r;
}

void joinMark(const void *thread)
{
    for (int i = 0; g_startsMarked && i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> l(threadEnd().lock);
            auto &t = threadEnd();
            auto s = t.started.find(thread);
            if (s == t.started.end() || t.ended[thread] >= s->second)
                break;
        }
        struct timespec ts {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    acquire(thread);
}

}  // namespace

extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    REAL(int, pthread_create, pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!t_starting)
        return call(t, attr, routine, arg);
    g_startsMarked = true;
    auto *s = new Start{routine, arg, t_starting};
    {
        std::lock_guard<std::mutex> l(threadEnd().lock);
        ++threadEnd().started[t_starting];
    }
    const int r = call(t, attr, startThread, s);
    if (r != 0) {
        delete s;
        std::lock_guard<std::mutex> l(threadEnd().lock);
        ++threadEnd().ended[t_starting];
    }
    return r;
}

// ---- mutexes ----------------------------------------------------------------------------------

extern "C" void _ZN6QMutex4lockEv(void *m)
{
    REAL(void, _ZN6QMutex4lockEv, void *);
    call(m);
    acquire(m);
}

extern "C" bool _ZN6QMutex7tryLockEi(void *m, int timeout)
{
    REAL(bool, _ZN6QMutex7tryLockEi, void *, int);
    const bool ok = call(m, timeout);
    if (ok)
        acquire(m);
    return ok;
}

extern "C" void _ZN6QMutex6unlockEv(void *m)
{
    REAL(void, _ZN6QMutex6unlockEv, void *);
    release(m);
    call(m);
}

extern "C" void _ZN11QBasicMutex12lockInternalEv(void *m)
{
    REAL(void, _ZN11QBasicMutex12lockInternalEv, void *);
    call(m);
    acquire(m);
}

extern "C" bool _ZN11QBasicMutex12lockInternalEi(void *m, int timeout)
{
    REAL(bool, _ZN11QBasicMutex12lockInternalEi, void *, int);
    const bool ok = call(m, timeout);
    if (ok)
        acquire(m);
    return ok;
}

extern "C" void _ZN11QBasicMutex14unlockInternalEv(void *m)
{
    REAL(void, _ZN11QBasicMutex14unlockInternalEv, void *);
    release(m);
    call(m);
}

#define RWLOCK(name)                                                                                \
    extern "C" void name(void *l)                                                                   \
    {                                                                                               \
        REAL(void, name, void *);                                                                   \
        call(l);                                                                                    \
        acquire(l);                                                                                 \
    }
RWLOCK(_ZN14QReadWriteLock11lockForReadEv)
RWLOCK(_ZN14QReadWriteLock12lockForWriteEv)

#define RWTRY(name)                                                                                 \
    extern "C" bool name(void *l)                                                                   \
    {                                                                                               \
        REAL(bool, name, void *);                                                                   \
        const bool ok = call(l);                                                                    \
        if (ok)                                                                                     \
            acquire(l);                                                                             \
        return ok;                                                                                  \
    }
RWTRY(_ZN14QReadWriteLock14tryLockForReadEv)
RWTRY(_ZN14QReadWriteLock15tryLockForWriteEv)

#define RWTRYMS(name)                                                                               \
    extern "C" bool name(void *l, int ms)                                                           \
    {                                                                                               \
        REAL(bool, name, void *, int);                                                              \
        const bool ok = call(l, ms);                                                                \
        if (ok)                                                                                     \
            acquire(l);                                                                             \
        return ok;                                                                                  \
    }
RWTRYMS(_ZN14QReadWriteLock14tryLockForReadEi)
RWTRYMS(_ZN14QReadWriteLock15tryLockForWriteEi)

extern "C" void _ZN14QReadWriteLock6unlockEv(void *l)
{
    REAL(void, _ZN14QReadWriteLock6unlockEv, void *);
    release(l);
    call(l);
}

// ---- wait conditions --------------------------------------------------------------------------

#define WAIT(name, timeoutType)                                                                     \
    extern "C" bool name(void *c, void *lock, timeoutType t)                                        \
    {                                                                                               \
        REAL(bool, name, void *, void *, timeoutType);                                              \
        release(lock);                                                                              \
        const bool woken = call(c, lock, t);                                                        \
        acquire(lock);                                                                              \
        acquire(c);                                                                                 \
        return woken;                                                                               \
    }
WAIT(_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer, Deadline)
WAIT(_ZN14QWaitCondition4waitEP6QMutexm, unsigned long)
WAIT(_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer, Deadline)
WAIT(_ZN14QWaitCondition4waitEP14QReadWriteLockm, unsigned long)

extern "C" void _ZN14QWaitCondition7wakeOneEv(void *c)
{
    REAL(void, _ZN14QWaitCondition7wakeOneEv, void *);
    release(c);
    call(c);
}

extern "C" void _ZN14QWaitCondition7wakeAllEv(void *c)
{
    REAL(void, _ZN14QWaitCondition7wakeAllEv, void *);
    release(c);
    call(c);
}

// ---- semaphores -------------------------------------------------------------------------------

extern "C" void _ZN10QSemaphore7acquireEi(void *s, int n)
{
    REAL(void, _ZN10QSemaphore7acquireEi, void *, int);
    call(s, n);
    acquire(s);
}

extern "C" bool _ZN10QSemaphore10tryAcquireEi(void *s, int n)
{
    REAL(bool, _ZN10QSemaphore10tryAcquireEi, void *, int);
    const bool ok = call(s, n);
    if (ok)
        acquire(s);
    return ok;
}

extern "C" bool _ZN10QSemaphore10tryAcquireEii(void *s, int n, int ms)
{
    REAL(bool, _ZN10QSemaphore10tryAcquireEii, void *, int, int);
    const bool ok = call(s, n, ms);
    if (ok)
        acquire(s);
    return ok;
}

extern "C" void _ZN10QSemaphore7releaseEi(void *s, int n)
{
    REAL(void, _ZN10QSemaphore7releaseEi, void *, int);
    release(s);
    call(s, n);
}

// ---- signals, queued calls and events ---------------------------------------------------------

extern "C" void _ZN11QMetaObject8activateEP7QObjectPKS_iPPv(void *sender, const void *mo, int index, void **argv)
{
    REAL(void, _ZN11QMetaObject8activateEP7QObjectPKS_iPPv, void *, const void *, int, void **);
    registerEventCallback();
    {
        PostMark mark(sender);
        call(sender, mo, index, argv);
    }
    acquire(doneKey(sender));
}

extern "C" void _ZN11QMetaObject8activateEP7QObjectiPPv(void *sender, int index, void **argv)
{
    REAL(void, _ZN11QMetaObject8activateEP7QObjectiPPv, void *, int, void **);
    registerEventCallback();
    {
        PostMark mark(sender);
        call(sender, index, argv);
    }
    acquire(doneKey(sender));
}

extern "C" void _ZN11QMetaObject8activateEP7QObjectiiPPv(void *sender, int offset, int index, void **argv)
{
    REAL(void, _ZN11QMetaObject8activateEP7QObjectiiPPv, void *, int, int, void **);
    registerEventCallback();
    {
        PostMark mark(sender);
        call(sender, offset, index, argv);
    }
    acquire(doneKey(sender));
}

extern "C" bool _ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    void *object, void *slot, int type, void *ret)
{
    REAL(bool, _ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv,
         void *, void *, int, void *);
    registerEventCallback();
    bool ok;
    {
        PostMark mark(object);
        ok = call(object, slot, type, ret);
    }
    acquire(doneKey(object));
    return ok;
}

extern "C" void _ZN16QCoreApplication9postEventEP7QObjectP6QEventi(void *receiver, void *event, int priority)
{
    REAL(void, _ZN16QCoreApplication9postEventEP7QObjectP6QEventi, void *, void *, int);
    registerEventCallback();
    PostMark mark(receiver);
    call(receiver, event, priority);
}

// ---- threads and the pool ---------------------------------------------------------------------

extern "C" void _ZN7QThread5startENS_8PriorityE(void *thread, int priority)
{
    REAL(void, _ZN7QThread5startENS_8PriorityE, void *, int);
    registerEventCallback();
    release(thread);
    t_starting = thread;
    call(thread, priority);
    t_starting = nullptr;
}

extern "C" bool _ZN7QThread4waitE14QDeadlineTimer(void *thread, Deadline d)
{
    REAL(bool, _ZN7QThread4waitE14QDeadlineTimer, void *, Deadline);
    const bool done = call(thread, d);
    if (done)
        joinMark(thread);
    return done;
}

extern "C" bool _ZN7QThread4waitEm(void *thread, unsigned long ms)
{
    REAL(bool, _ZN7QThread4waitEm, void *, unsigned long);
    const bool done = call(thread, ms);
    if (done)
        joinMark(thread);
    return done;
}

extern "C" bool _ZNK7QThread10isFinishedEv(const void *thread)
{
    REAL(bool, _ZNK7QThread10isFinishedEv, const void *);
    const bool done = call(thread);
    if (done)
        joinMark(thread);
    return done;
}

// Calls by name: QMetaObject::invokeMethod and QMetaMethod::invoke post to the receiver.
namespace {
struct Arg {
    const void *data;
    const char *name;
};
}  // namespace

extern "C" bool _ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_(
    void *object, const char *member, int type, Arg ret, Arg a0, Arg a1, Arg a2, Arg a3, Arg a4, Arg a5,
    Arg a6, Arg a7, Arg a8, Arg a9)
{
    REAL(bool, _ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_,
         void *, const char *, int, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg);
    registerEventCallback();
    bool ok;
    {
        PostMark mark(object);
        ok = call(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    acquire(doneKey(object));
    return ok;
}

extern "C" bool _ZNK11QMetaMethod6invokeEP7QObjectN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS5_S5_S5_S5_S5_S5_S5_S5_S5_(
    const void *method, void *object, int type, Arg ret, Arg a0, Arg a1, Arg a2, Arg a3, Arg a4, Arg a5,
    Arg a6, Arg a7, Arg a8, Arg a9)
{
    REAL(bool, _ZNK11QMetaMethod6invokeEP7QObjectN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS5_S5_S5_S5_S5_S5_S5_S5_S5_,
         const void *, void *, int, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg);
    registerEventCallback();
    bool ok;
    {
        PostMark mark(object);
        ok = call(method, object, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    acquire(doneKey(object));
    return ok;
}

// ---- futures ----------------------------------------------------------------------------------
// A QFuture, its QFutureInterface and a watcher's future share one state object: the pointer
// that QFutureInterfaceBase keeps after its virtual table. QFutureWatcher<T> keeps its QFuture
// right after QObject's two pointers.
namespace {
const void *futureState(const void *interface)
{
    return interface ? *reinterpret_cast<void *const *>(static_cast<const char *>(interface) + 8) : nullptr;
}

const void *watcherState(const void *watcher)
{
    return futureState(static_cast<const char *>(watcher) + 16);
}
}  // namespace

extern "C" void _ZN20QFutureInterfaceBase14reportFinishedEv(void *f)
{
    REAL(void, _ZN20QFutureInterfaceBase14reportFinishedEv, void *);
    release(futureState(f));
    call(f);
}

extern "C" void _ZN20QFutureInterfaceBase15waitForFinishedEv(void *f)
{
    REAL(void, _ZN20QFutureInterfaceBase15waitForFinishedEv, void *);
    call(f);
    acquire(futureState(f));
}

extern "C" bool _ZNK20QFutureInterfaceBase10isFinishedEv(const void *f)
{
    REAL(bool, _ZNK20QFutureInterfaceBase10isFinishedEv, const void *);
    const bool done = call(f);
    if (done)
        acquire(futureState(f));
    return done;
}

extern "C" bool _ZNK20QFutureInterfaceBase9isRunningEv(const void *f)
{
    REAL(bool, _ZNK20QFutureInterfaceBase9isRunningEv, const void *);
    const bool running = call(f);
    if (!running)
        acquire(futureState(f));
    return running;
}

// The count of QFuture<T> copies sharing one result store: the last one to let go clears the
// results the task stored.
extern "C" bool _ZNK20QFutureInterfaceBase6derefTEv(const void *f)
{
    REAL(bool, _ZNK20QFutureInterfaceBase6derefTEv, const void *);
    release(futureState(f));
    const bool left = call(f);
    acquire(futureState(f));
    return left;
}

extern "C" void _ZN18QFutureWatcherBase15waitForFinishedEv(void *w)
{
    REAL(void, _ZN18QFutureWatcherBase15waitForFinishedEv, void *);
    call(w);
    acquire(watcherState(w));
}

extern "C" bool _ZNK18QFutureWatcherBase10isFinishedEv(const void *w)
{
    REAL(bool, _ZNK18QFutureWatcherBase10isFinishedEv, const void *);
    const bool done = call(w);
    if (done)
        acquire(watcherState(w));
    return done;
}

// ---- implicitly shared data -------------------------------------------------------------------
// QByteArray and QString share their data between copies through an atomic count. A copy let go
// in our code counts down in code the detector sees; one let go inside Qt (clear, assignment,
// resizing) counts down unseen, so the detector took Qt's freeing of the last copy for a race
// with a thread that had read its own copy and let it go before. These calls mark the count's
// acquire and release on the data they let go, as the atomic does.
namespace {
void letGo(const void *array)
{
    const void *data = *static_cast<void *const *>(array);
    release(data);
    acquire(data);
}
}  // namespace

extern "C" void _ZN10QByteArray5clearEv(void *self)
{
    REAL(void, _ZN10QByteArray5clearEv, void *);
    letGo(self);
    call(self);
}

extern "C" void *_ZN10QByteArrayaSERKS_(void *self, const void *other)
{
    REAL(void *, _ZN10QByteArrayaSERKS_, void *, const void *);
    letGo(self);
    return call(self, other);
}

extern "C" void _ZN10QByteArray6resizeEi(void *self, int size)
{
    REAL(void, _ZN10QByteArray6resizeEi, void *, int);
    letGo(self);
    call(self, size);
}

extern "C" void _ZN10QByteArray11reallocDataEj6QFlagsIN10QArrayData16AllocationOptionEE(void *self, unsigned alloc, int options)
{
    REAL(void, _ZN10QByteArray11reallocDataEj6QFlagsIN10QArrayData16AllocationOptionEE, void *, unsigned, int);
    letGo(self);
    call(self, alloc, options);
}

extern "C" void *_ZN7QStringaSERKS_(void *self, const void *other)
{
    REAL(void *, _ZN7QStringaSERKS_, void *, const void *);
    letGo(self);
    return call(self, other);
}

extern "C" void _ZN7QString6resizeEi(void *self, int size)
{
    REAL(void, _ZN7QString6resizeEi, void *, int);
    letGo(self);
    call(self, size);
}
