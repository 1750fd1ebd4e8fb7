#pragma once

// A paint device that records what is painted on it instead of pixels: every text with its
// baseline, font and pen colour, and every picture with its target rectangle, in painter
// coordinates, with the painter's transformation at the time. Text items that Qt splits (scripts,
// fallback fonts) are joined again when one continues where the last one ended.

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <QVector>

struct PaintedText {
    QString text;
    QPointF at;
    QFont font;
    QColor colour;
    QTransform transform;
    qreal opacity = 1;
    qreal width = 0;
};

struct PaintedImage {
    QRectF rect;
    QSize size;
};

// The rectangle a recorded text takes on `device`: its advance along the baseline, and the
// height of its ink.
inline QRectF textRect(const PaintedText &t, const QPaintDevice *device)
{
    const QRectF ink = QFontMetricsF(t.font, device).tightBoundingRect(t.text);
    return QRectF(t.at.x(), t.at.y() + ink.top(), t.width, ink.height());
}

class RecordingEngine : public QPaintEngine {
public:
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState &) override {}
    void drawPixmap(const QRectF &r, const QPixmap &pm, const QRectF &) override { images.append({r, pm.size()}); }
    void drawImage(const QRectF &r, const QImage &image, const QRectF &, Qt::ImageConversionFlags) override
    {
        images.append({r, image.size()});
    }
    void drawTextItem(const QPointF &p, const QTextItem &item) override
    {
        const QPainter *painter = this->painter();
        if (!texts.isEmpty()) {
            PaintedText &last = texts.last();
            if (qAbs(last.at.y() - p.y()) < 0.01 && qAbs(last.at.x() + last.width - p.x()) < 0.5
                && last.transform == painter->transform()) {
                last.text += item.text();
                last.width += item.width();
                return;
            }
        }
        texts.append({item.text(), p, painter->font(), painter->pen().color(), painter->transform(),
                      painter->opacity(), item.width()});
    }
    void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
    Type type() const override { return QPaintEngine::User; }

    QVector<PaintedText> texts;
    QVector<PaintedImage> images;
};

class RecordingDevice : public QPaintDevice {
public:
    explicit RecordingDevice(QSize size) : m_size(size) {}
    QPaintEngine *paintEngine() const override { return &engine; }
    mutable RecordingEngine engine;

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    QSize m_size;
};
