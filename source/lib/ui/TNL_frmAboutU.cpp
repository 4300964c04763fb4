/*
 * Shows a frameless about box that closes with a click. The constructor stacks a panel of labels
 * over a painted picture and installs the dialog as event filter on the picture and the plain
 * labels, so a mouse release on one of them accepts the dialog. Link labels are left out of that
 * filter and consume their own clicks. The window starts fully transparent; showing it starts a
 * timer whose first tick makes it opaque.
 */
#include "TNL_frmAboutU.h"

#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnel {

namespace {

constexpr int kWidth = 421;
constexpr int kHeight = 256;

// The picture behind the texts: a band of the product's colours above a white card.
QPixmap AboutPicture()
{
    QPixmap picture(kWidth, kHeight);
    picture.fill(Qt::white);
    QPainter p(&picture);
    QLinearGradient band(0, 0, kWidth, 0);
    band.setColorAt(0, QColor(0x1F, 0x3A, 0x68));
    band.setColorAt(1, QColor(0x3C, 0x7D, 0xC4));
    p.fillRect(0, 0, kWidth, 56, band);
    p.setPen(QColor(0xC0, 0xC0, 0xC0));
    // Drawn after the band so the grey frame stays visible on top of it. A one-pixel outline
    // reaches one pixel past the given size, hence the minus 1: the right edge falls on column 420
    // of 421.
    p.drawRect(0, 0, kWidth - 1, kHeight - 1);
    p.setPen(Qt::white);
    QFont title(QStringLiteral("Tahoma"), 20, QFont::Bold);
    p.setFont(title);
    p.drawText(QRect(16, 0, kWidth - 32, 56), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Tarnel"));
    return picture;
}

} // namespace

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("color: blue; background: white;"));
}

void TLinkLabel::enterEvent(QEnterEvent* event)
{
    // font() gives the current font to copy from, so only the underline changes; leaveEvent undoes
    // it the same way.
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QLabel::enterEvent(event);
}

// A click on a link stays with the link: it neither opens anything nor reaches the box, which would close.
void TLinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void TLinkLabel::mousePressEvent(QMouseEvent* event)
{
    // An ignored mouse event would travel on to the parent widget; accepting the press, like the
    // release, ends it here.
    event->accept();
}

void TLinkLabel::leaveEvent(QEvent* event)
{
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
    QLabel::leaveEvent(event);
}

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("frmAbout"));
    setFixedSize(kWidth, kHeight);
    QFont tahoma(QStringLiteral("Tahoma"), 8);
    setFont(tahoma);

    // Created before the text panel, because later siblings are stacked above earlier ones.
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(AboutPicture());
    Image1->setGeometry(0, 0, kWidth, kHeight);

    auto* texts = new QWidget(this);
    // Starts 14 pixels below the 56-pixel band and leaves 20 pixels at each side and 10 at the
    // bottom.
    texts->setGeometry(20, 70, kWidth - 40, kHeight - 80);
    texts->setStyleSheet(QStringLiteral("background: white;"));
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    // Labels made through this helper are also collected in m_plainLabels, which decides where a
    // click closes the box.
    auto plain = [&](const QString& name) {
        auto* label = new QLabel(texts);
        label->setObjectName(name);
        m_plainLabels << label;
        return label;
    };
    lblProduct = plain(QStringLiteral("lblProduct"));
    QFont bold = tahoma;
    bold.setBold(true);
    bold.setPointSize(11);
    lblProduct->setFont(bold);
    lblProduct->setAlignment(Qt::AlignCenter);
    lblVersion = plain(QStringLiteral("lblVersion"));
    lblVersion->setAlignment(Qt::AlignCenter);
    column->addWidget(lblProduct);
    column->addWidget(lblVersion);
    column->addSpacing(8);

    // Has no parent yet; addLayout below hands it to the column.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    auto link = [&](int row, const QString& caption, const QString& name) {
        // Dropping the colon turns "Support:" into the object name "lblSupport". The caption is a
        // plain label, so a click on it closes the box, unlike one on the link beside it.
        auto* label = plain(QStringLiteral("lbl") + caption.chopped(1));
        label->setText(caption);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* url = new TLinkLabel(texts);
        url->setObjectName(name);
        grid->addWidget(label, row, 0);
        grid->addWidget(url, row, 1);
        return url;
    };
    urlSupport = link(0, QStringLiteral("Support:"), QStringLiteral("urlSupport"));
    urlSales = link(1, QStringLiteral("Sales:"), QStringLiteral("urlSales"));
    urlWeb = link(2, QStringLiteral("Web:"), QStringLiteral("urlWeb"));
    grid->setColumnStretch(1, 1);
    grid->setColumnMinimumWidth(0, 110);
    column->addLayout(grid);
    column->addStretch(1);
    lblCopyright = plain(QStringLiteral("lblCopyright"));
    lblCopyright->setAlignment(Qt::AlignCenter);
    lblCopyright->setWordWrap(true);
    column->addWidget(lblCopyright);

    Image1->installEventFilter(this);
    // Has to come after the last call of plain, or a label made later would not react to clicks.
    for (QLabel* label : m_plainLabels)
        label->installEventFilter(this);

    Timer1 = new QTimer(this);
    Timer1->setInterval(10);
    connect(Timer1, &QTimer::timeout, this, &TfrmAbout::Timer1Timer);
    // Stays invisible until the timer has fired, 10 ms or more after showing.
    setWindowOpacity(0.0);
}

void TfrmAbout::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    Timer1->start();
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event)
{
    // The release counts, not the press. Returning true keeps the label from handling an event
    // that has already closed the dialog.
    if (event->type() == QEvent::MouseButtonRelease && !qobject_cast<TLinkLabel*>(watched)) {
        Image1Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::Image1Click()
{
    done(QDialog::Accepted);
}

void TfrmAbout::Timer1Timer()
{
    // Makes the repeating timer act once per show. The loop then raises the opacity in 51 steps,
    // from 2/255 to 102/255 (0.4), all within this one call, before the jump to 1.
    Timer1->stop();
    for (int alpha = 2; alpha <= 102; alpha += 2)
        setWindowOpacity(alpha / 255.0);
    setWindowOpacity(1.0);
}

} // namespace tarnel
