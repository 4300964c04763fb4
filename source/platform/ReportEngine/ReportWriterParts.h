// What the PDF and HTML writers share: the checked output device and the outline of a shape.
#pragma once

#include "ReportTemplate.h"

#include <QIODevice>
#include <QPolygonF>
#include <QRectF>
#include <QString>

namespace tarnel::platform {

// Passes writes on to the real output and remembers the first one it refused: the PDF writer does not look
// at what its device answers.
class CheckedOutput : public QIODevice {
public:
    explicit CheckedOutput(QIODevice& target) : m_target(target) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

    // Raises EFileError when a write failed.
    void check() const;
    // Raises when a write failed or what is buffered cannot be written out.
    void finish();

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    QIODevice& m_target;
    bool m_failed = false;
    QString m_error;
};

// A triangle or a diamond within r.
QPolygonF ShapePolygon(const QRectF& r, ReportShapeKind kind);

} // namespace tarnel::platform
