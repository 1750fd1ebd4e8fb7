/*
 * Serialises requests whose answers could not be told apart: one owner and one stored request,
 * guarded by one mutex, say whose answer is outstanding. A blocking exchange calls takeTurn, talks
 * to the device without the lock held and then must call endTurn. A request sent without waiting
 * goes through holdBack and, if queued, comes out of nextDeferred later. settle matches incoming
 * frames for turns that no blocked caller holds. Bounds are checked on entry to takeTurn, holdBack
 * and nextDeferred rather than by a timer.
 */
#include "platform/answerturns.h"

bool AnswerTurns::takeTurn(const QByteArray &request, int timeoutMs, bool afterKeptBack)
{
    const QDeadlineTimer deadline(qMax(timeoutMs, 0));
    QMutexLocker locker(&m_lock);
    for (;;) {
        expire();
        // A card read's next step, kept back, goes before an exchange that asks later.
        if (m_owner == Owner::None && (!afterKeptBack || m_keptBack.isEmpty()))
            break;
        // Woken when the outstanding request ends or a kept-back one goes; an unanswered one
        // also ends at its bound.
        const bool bounded = m_owner == Owner::AsyncPath || m_owner == Owner::Nobody;
        // Sleeping past m_until would miss an expiry, since nothing signals it. With 3000 ms left
        // to wait and a bound 1200 ms away, the wait ends at 1200 ms and the next pass frees the
        // turn.
        const QDeadlineTimer wake = bounded ? qMin(deadline, m_until) : deadline;
        if (deadline.hasExpired() || (!m_ended.wait(&m_lock, wake) && deadline.hasExpired())) {
            expire();
            // At the deadline only a real owner refuses the turn. Requests still queued with no
            // owner no longer hold the exchange back.
            if (m_owner != Owner::None)
                return false;
            break;
        }
    }
    m_owner = Owner::Exchange;
    m_request = request;
    m_until = QDeadlineTimer(QDeadlineTimer::Forever);
    m_turnOpenState = m_openState;
    return true;
}

void AnswerTurns::endTurn(End end, int timeoutMs)
{
    QMutexLocker locker(&m_lock);
    // A call without a turn, or a second one, changes nothing.
    if (m_owner != Owner::Exchange)
        return;
    // A reset during the exchange raises m_openState, say from 4 to 5, while the turn still
    // carries 4; the mismatch frees the turn even when unanswered.
    if (end != End::Unanswered || m_turnOpenState != m_openState) {
        m_owner = Owner::None;
        m_request.clear();
    } else {
        // m_request stays set, because settle needs it to recognise the late answer.
        m_owner = Owner::Nobody;
        m_until = QDeadlineTimer(qMax(timeoutMs, 0));
    }
    m_ended.wakeAll();
}

AnswerTurns::Hold AnswerTurns::holdBack(const QByteArray &request)
{
    QMutexLocker locker(&m_lock);
    expire();
    // A queue that is not empty holds a new request back even when the turn is free, so requests
    // leave in the order they came.
    if (m_owner != Owner::None || !m_keptBack.isEmpty()) {
        if (m_keptBack.size() >= kMaxKeptBack)
            return Hold::Refused;
        m_keptBack.append(request);
        return Hold::KeptBack;
    }
    m_owner = Owner::AsyncPath;
    m_request = request;
    m_until = QDeadlineTimer(kUnansweredMs);
    return Hold::Now;
}

QByteArray AnswerTurns::nextDeferred(QDeadlineTimer *recheck)
{
    QMutexLocker locker(&m_lock);
    expire();
    *recheck = QDeadlineTimer(QDeadlineTimer::Forever);
    if (m_keptBack.isEmpty())
        return QByteArray();
    if (m_owner != Owner::None) {
        // An exchange ends at no known time, so its recheck stays at Forever.
        if (m_owner != Owner::Exchange)
            *recheck = m_until;
        return QByteArray();
    }
    m_owner = Owner::AsyncPath;
    m_request = m_keptBack.takeFirst();
    m_until = QDeadlineTimer(kUnansweredMs);
    if (!m_keptBack.isEmpty())
        *recheck = m_until;
    // Exchanges that let it go first now wait for its answer.
    m_ended.wakeAll();
    return m_request;
}

AnswerTurns::Fate AnswerTurns::settle(const ZVProtocal &rules, const QByteArray &frame)
{
    QMutexLocker locker(&m_lock);
    // While an exchange owns the turn, it matches its own answer and every frame is unrelated
    // here.
    if ((m_owner != Owner::AsyncPath && m_owner != Owner::Nobody) || !isAnswer(rules, frame))
        return Fate::Unrelated;
    const Fate fate = m_owner == Owner::Nobody ? Fate::Stale : Fate::Answer;
    m_owner = Owner::None;
    m_request.clear();
    m_ended.wakeAll();
    return fate;
}

bool AnswerTurns::awaitedByAsyncPath(const ZVProtocal &rules, const QByteArray &frame)
{
    QMutexLocker locker(&m_lock);
    return m_owner == Owner::AsyncPath && isAnswer(rules, frame);
}

void AnswerTurns::reset()
{
    QMutexLocker locker(&m_lock);
    ++m_openState;
    // An exchange still running ends its own turn, as soon as it is back (endTurn).
    if (m_owner != Owner::Exchange) {
        m_owner = Owner::None;
        m_request.clear();
    }
    m_keptBack.clear();
    m_ended.wakeAll();
}

void AnswerTurns::expire()
{
    if ((m_owner == Owner::AsyncPath || m_owner == Owner::Nobody) && m_until.hasExpired()) {
        m_owner = Owner::None;
        m_request.clear();
        m_ended.wakeAll();
    }
}

bool AnswerTurns::isAnswer(const ZVProtocal &rules, const QByteArray &frame) const
{
    // What the reader sends by itself answers nothing.
    return !m_request.isEmpty() && !rules.isReaderPush(frame)
           && rules.matchAnswer(m_request, frame) == ZVProtocal::Match::Answer;
}
