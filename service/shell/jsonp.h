#pragma once

#include <QByteArray>

// JSONP as the local HTTP API answers it: callback + "(" + json + ")". A page's callback name is
// written into a script the browser runs, so only a JavaScript identifier path ("cb",
// "jQuery1124_99", "app.cards.done") of a bounded length is accepted; any other name gets the
// plain JSON, as if no callback had been asked for.
bool isCallbackName(const QByteArray &name);
QByteArray jsonpBody(const QByteArray &json, const QByteArray &callback);
