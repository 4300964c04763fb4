// Draws the desktop icons of quennet (a calendar page with a clock) and morwick (a database with a spanner) as
// PNG files of the sizes the icon theme asks for: tnl-make-icons <folder> <size>...
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

// Draws in a square of 100 by 100 units, which main scales to the pixel size. Later shapes cover
// earlier ones, so the order of the calls matters.
void DrawQuennet(QPainter& p)
{
    // Calendar page, its binding and the date grid.
    p.setPen(QPen(QColor(0x2b, 0x4a, 0x6f), 3));
    QLinearGradient paper(0, 10, 0, 90);
    paper.setColorAt(0, QColor(0xfd, 0xfd, 0xfd));
    paper.setColorAt(1, QColor(0xdc, 0xe6, 0xf0));
    p.setBrush(paper);
    p.drawRoundedRect(QRectF(8, 14, 70, 72), 6, 6);
    p.setBrush(QColor(0x3d, 0x7e, 0xc9));
    p.drawRoundedRect(QRectF(8, 14, 70, 18), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9a, 0xb4, 0xd0));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
            p.drawRect(QRectF(15 + col * 15, 40 + row * 14, 9, 8));
    // The clock in front of it.
    p.setPen(QPen(QColor(0x1e, 0x3a, 0x22), 3));
    // The pale disc of radius 18 over this one of radius 24 leaves a green ring as the clock's
    // rim.
    p.setBrush(QColor(0x5c, 0xb8, 0x5c));
    p.drawEllipse(QPointF(70, 70), 24, 24);
    p.setBrush(QColor(0xf4, 0xfb, 0xf4));
    p.drawEllipse(QPointF(70, 70), 18, 18);
    p.setPen(QPen(QColor(0x1e, 0x3a, 0x22), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(70, 70), QPointF(70, 57));
    p.drawLine(QPointF(70, 70), QPointF(80, 75));
}

void DrawMorwick(QPainter& p)
{
    // A database drum of three discs.
    p.setPen(QPen(QColor(0x5a, 0x3a, 0x12), 3));
    QLinearGradient body(10, 0, 70, 0);
    body.setColorAt(0, QColor(0xf0, 0xb2, 0x4a));
    body.setColorAt(1, QColor(0xc7, 0x7c, 0x1c));
    p.setBrush(body);
    QPainterPath drum;
    drum.moveTo(10, 22);
    drum.lineTo(10, 74);
    // Qt counts angles counter-clockwise from three o'clock: the arc starts at 180 degrees, the
    // point (10, 74) where the left side ended, runs through the bottom and ends at (70, 74).
    drum.arcTo(QRectF(10, 64, 60, 20), 180, 180);
    drum.lineTo(70, 22);
    drum.closeSubpath();
    p.drawPath(drum);
    p.setBrush(Qt::NoBrush);
    // drawArc takes sixteenths of a degree, hence the factor 16. Each arc is the lower half of an
    // ellipse, its ends on the drum's sides at height y.
    for (int y : {38, 56})
        p.drawArc(QRectF(10, y - 10, 60, 20), 180 * 16, 180 * 16);
    p.setBrush(QColor(0xf8, 0xd3, 0x8a));
    // Centred on y = 22, where the sides begin, and drawn after the body so that it hides the
    // straight edge closing the path.
    p.drawEllipse(QRectF(10, 12, 60, 20));
    // The spanner across its corner.
    p.setPen(QPen(QColor(0x30, 0x30, 0x38), 3));
    p.setBrush(QColor(0xa8, 0xb0, 0xbc));
    // From here on the origin is (66, 66) and the axes are turned, so the handle points to the
    // lower right. The painter is not restored; anything added below would be turned too.
    p.translate(66, 66);
    p.rotate(-45);
    p.drawRoundedRect(QRectF(-6, -6, 12, 34), 4, 4);
    QPainterPath head;
    head.addEllipse(QPointF(0, -10), 13, 13);
    QPainterPath jaw;
    jaw.addRect(QRectF(-5, -26, 10, 14));
    // The jaw reaches from y = -26 to -12 and the head begins at -23, so the cut is a notch open
    // at the outer end.
    p.drawPath(head.subtracted(jaw));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: tnl-make-icons <folder> <size>...\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        // toInt gives 0 for text that is no number, which the range check then refuses.
        const int size = QString::fromLatin1(argv[i]).toInt();
        if (size < 16 || size > 1024) {
            std::fprintf(stderr, "tnl-make-icons: bad size %s\n", argv[i]);
            return 2;
        }
        for (const auto& [name, draw] : {std::pair{"quennet", &DrawQuennet}, std::pair{"morwick", &DrawMorwick}}) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            // A new QImage holds undefined pixels until it is filled.
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            // Pen widths scale as well: at size 48 a line of 3 units is 1.44 pixels wide.
            p.scale(size / 100.0, size / 100.0);
            draw(p);
            p.end();
            const QString file = QStringLiteral("%1/%2-%3.png").arg(folder, QLatin1String(name)).arg(size);
            if (!image.save(file)) {
                std::fprintf(stderr, "tnl-make-icons: cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
    }
    return 0;
}
