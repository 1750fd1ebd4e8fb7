#pragma once

// Finding a window's widgets by their object names, as the forms give them.

#include <QObject>
#include <QString>
#include <QtGlobal>

template <typename T>
T *widgetNamed(const QObject *window, const char *name)
{
    T *w = window->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}
