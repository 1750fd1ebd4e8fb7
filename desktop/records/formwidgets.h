#pragma once

// Building the records forms in code: a child widget with its designer object name.

#include <QWidget>

template <typename T>
T *named(QWidget *parent, const char *name)
{
    T *w = new T(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}
