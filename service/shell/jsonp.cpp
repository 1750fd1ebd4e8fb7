/*
 * Checks a JSONP callback name character by character and wraps the JSON in a call to it, falling
 * back to the plain JSON when the name is empty or refused.
 */
#include "service/shell/jsonp.h"

#include <QtDebug>

namespace {

constexpr int kMaxCallbackName = 256;

bool identifierStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

bool identifierPart(char c)
{
    return identifierStart(c) || (c >= '0' && c <= '9');
}

} // namespace

bool isCallbackName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > kMaxCallbackName)
        return false;
    // True at the beginning of each dotted part: "a..b" fails at the second dot, and "a." fails at
    // the end because the last part is empty.
    bool atStart = true;
    for (char c : name) {
        if (c == '.') {
            if (atStart)
                return false;
            atStart = true;
        } else if (atStart ? identifierStart(c) : identifierPart(c)) {
            atStart = false;
        } else {
            return false;
        }
    }
    return !atStart;
}

QByteArray jsonpBody(const QByteArray &json, const QByteArray &callback)
{
    if (callback.isEmpty())
        return json;
    if (!isCallbackName(callback)) {
        qWarning("JSONP callback name refused: not an identifier path (%d bytes)", int(callback.size()));
        return json;
    }
    return callback + '(' + json + ')';
}
