// The about box: a borderless picture with the product line, version, the support, sales and web addresses
// and the copyright line; it fades in and closes on a click anywhere but the three links.
#pragma once

#include <QDialog>
#include <QLabel>

class QTimer;

namespace tarnel {

// A label drawn as a link: blue, underlined while the mouse is over it, hand cursor. It opens nothing.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLinkLabel(QWidget* parent = nullptr);
    QString Link;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);

    QLabel* Image1 = nullptr;
    QLabel* lblProduct = nullptr;
    QLabel* lblVersion = nullptr;
    TLinkLabel* urlSupport = nullptr;
    TLinkLabel* urlSales = nullptr;
    TLinkLabel* urlWeb = nullptr;
    QLabel* lblCopyright = nullptr;
    QTimer* Timer1 = nullptr;

    void Image1Click();
    void Timer1Timer();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QList<QLabel*> m_plainLabels;
};

} // namespace tarnel
