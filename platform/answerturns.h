#pragma once

#include "platform/zvprotocal.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QWaitCondition>

// One turn at a time for the requests whose answers do not name them (the codec says which:
// the card commands of the SAM frames, answered with status bytes where other answers echo the
// command). Two of them outstanding at once on one device could not tell their answers apart,
// so a device lets them take turns: a synchronous exchange waits, within its own time-out, for
// the outstanding one to end; a request written without waiting (sendCommand) is kept back
// until its turn comes. A request is outstanding until its answer arrives, until the exchange
// that sent it ends, or, for one whose answer nobody waits for any longer, until a bound passes
// (then its answer, should it still come, is dropped rather than taken for another's).
//
// Thread-safe: exchanges run in their callers' threads, the asynchronous path in the device's.
class AnswerTurns {
public:
    // How long a request written without waiting stays outstanding when no answer comes: a
    // card read waits no longer than this for the answer of one step.
    static constexpr int kUnansweredMs = 10000;

    // A synchronous exchange of `request` takes its turn, waiting up to `timeoutMs` for the
    // outstanding request to end. False when it did not end in time.
    bool takeTurn(const QByteArray &request, int timeoutMs);
    // That exchange has ended. Not `answered`: its answer may still come; it stays outstanding
    // for another `timeoutMs` and is dropped when it comes.
    void endTurn(bool answered, int timeoutMs);

    // `request` is about to be written without waiting: true when it has to wait for its turn
    // (it is kept and handed out by nextDeferred); false when it goes now and is outstanding
    // from now on.
    bool holdBack(const QByteArray &request);
    // The kept-back request whose turn has come (it is outstanding from now on), or empty. When
    // requests still wait, *recheck tells when the outstanding one expires (Forever: when it is
    // answered or its exchange ends).
    QByteArray nextDeferred(QDeadlineTimer *recheck);

    enum class Fate {
        Unrelated, // not the answer of the outstanding request
        Answer,    // its answer: the request is no longer outstanding; pass the frame on
        Stale,     // the answer nobody waits for any longer: no longer outstanding; drop it
    };
    // What the whole frame `frame`, received on the asynchronous path, is to the outstanding
    // request. `rules`: the device's codec.
    Fate settle(const ZVProtocal &rules, const QByteArray &frame);
    // Whether `frame` answers a request written without waiting, whose answer the asynchronous
    // path is to pass on (an exchange that meets it hands it over instead of dropping it).
    bool awaitedByAsyncPath(const ZVProtocal &rules, const QByteArray &frame);

    // The device closed: nothing is outstanding and nothing kept back is written any more.
    void reset();

private:
    enum class Owner { None, Exchange, AsyncPath, Nobody };

    // Under m_lock: an outstanding request that nobody waits for, past its bound, is forgotten.
    void expire();
    bool isAnswer(const ZVProtocal &rules, const QByteArray &frame) const;

    QMutex m_lock;
    QWaitCondition m_ended;
    Owner m_owner = Owner::None;
    QByteArray m_request;
    QDeadlineTimer m_until{QDeadlineTimer::Forever};
    QList<QByteArray> m_keptBack;
};
