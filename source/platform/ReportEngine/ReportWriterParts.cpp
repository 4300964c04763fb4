/*
 * Forwards a writer's bytes to the real device, holding on to the first failure until check or
 * finish reports it, and computes shape outlines.
 */
#include "ReportWriterParts.h"

#include "Tarnel.Exceptions.h"

#include <QFileDevice>

namespace tarnel::platform {

void CheckedOutput::check() const
{
    if (m_failed)
        throw EFileError(QStringLiteral("Cannot write the report. %1").arg(m_error));
}

void CheckedOutput::finish()
{
    check();
    // Only a file device is flushed here.
    if (auto* file = qobject_cast<QFileDevice*>(&m_target); file && !file->flush())
        throw EFileError(QStringLiteral("Cannot write the report. %1").arg(file->errorString()));
}

qint64 CheckedOutput::writeData(const char* data, qint64 size)
{
    if (m_failed)
        return -1;
    for (qint64 done = 0; done < size;) {
        const qint64 n = m_target.write(data + done, size - done);
        // A partial write continues where it stopped; zero counts as failure, or the loop might
        // never end.
        if (n <= 0) {
            m_failed = true;
            m_error = m_target.errorString();
            return -1;
        }
        done += n;
    }
    return size;
}

QPolygonF ShapePolygon(const QRectF& r, ReportShapeKind kind)
{
    if (kind == ReportShapeKind::Triangle)
        return QPolygonF({QPointF(r.center().x(), r.top()), r.bottomRight(), r.bottomLeft()});
    // Every other kind gets the diamond: a 10 by 6 rectangle at the origin gives (5,0), (10,3),
    // (5,6), (0,3).
    return QPolygonF({QPointF(r.center().x(), r.top()), QPointF(r.right(), r.center().y()),
                      QPointF(r.center().x(), r.bottom()), QPointF(r.left(), r.center().y())});
}

} // namespace tarnel::platform
