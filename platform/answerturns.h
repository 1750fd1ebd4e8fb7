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
// (then its answer, should it still come, is dropped rather than taken for another's). A request
// that was never sent, or whose device closed under it, awaits nothing: its turn ends at once,
// and no turn outlives the device's open state. At most kMaxKeptBack requests wait to be
// written; one beyond them is refused at once.
//
// Thread-safe: exchanges run in their callers' threads, the asynchronous path in the device's.
class AnswerTurns {
public:
    // How long a request written without waiting stays outstanding when no answer comes: a
    // card read waits no longer than this for the answer of one step.
    static constexpr int kUnansweredMs = 10000;
    // Requests written without waiting that may wait for their turn at once. The service runs
    // one card read at a time, which keeps back one step; the rest is room for the relays of
    // shared SAMs. Beyond it a caller that keeps sending faster than the reader answers is told
    // the device is busy instead of piling up requests.
    static constexpr int kMaxKeptBack = 16;

    // How an exchange that took its turn ended.
    enum class End {
        Answered,  // its answer came (decoded or not): nothing is outstanding any more
        Unanswered, // its request went out but no answer came in time: it may still come
        NotSent,   // nothing of its request reached the reader: nothing can come
    };

    // A synchronous exchange of `request` takes its turn, waiting up to `timeoutMs` for the
    // outstanding request to end, and, with `afterKeptBack`, also for the requests kept back
    // before it to go (only a caller outside the thread that writes them may wait for that).
    // False when it did not end in time.
    bool takeTurn(const QByteArray &request, int timeoutMs, bool afterKeptBack = false);
    // That exchange has ended. Unanswered: its answer may still come; it stays outstanding for
    // another `timeoutMs` and is dropped when it comes, unless the device closed meanwhile (a
    // closed reader answers nothing asked before).
    void endTurn(End end, int timeoutMs);

    enum class Hold {
        Now,      // goes now and is outstanding from now on
        KeptBack, // waits for its turn: kept and handed out by nextDeferred
        Refused,  // too many wait already: not kept, not to be written
    };
    // `request` is about to be written without waiting.
    Hold holdBack(const QByteArray &request);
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
    // Counts the device's closes; an exchange's turn belongs to the open state it was taken in.
    quint64 m_openState = 0;
    quint64 m_turnOpenState = 0;
};
