/*
 * Restores a window's bounds and state from the values under RegKey and writes them back. The
 * owner calls Loaded, which leads to LoadPosition when AutoLoad is set; the destructor calls
 * SavePosition. The state is read before the bounds because a maximised window does not use them.
 * Both directions do nothing once the window is gone.
 */
#include "Tarnel.UI.RegForm.h"

#include "Tarnel.Exceptions.h"
#include "Tarnel.Registry.h"
#include "Tarnel.UI.Helpers.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace tarnel {

namespace {

enum : uint8_t { kStateNormal = 0, kStateMinimised = 1, kStateMaximised = 2 };

// Qt can report both flags together, so the order of the tests matters: a maximised window that is
// minimised is stored as 2, maximised.
uint8_t StateByte(Qt::WindowStates states)
{
    if (states & Qt::WindowMaximized)
        return kStateMaximised;
    if (states & Qt::WindowMinimized)
        return kStateMinimised;
    return kStateNormal;
}

} // namespace

TRegForm::TRegForm(QWidget* owner) : QObject(owner), m_form(owner)
{
    if (!owner || !owner->isWindow())
        throw Exception(QStringLiteral("RegForm components can only be placed on a TForm"));
}

TRegForm::~TRegForm()
{
    // An exception leaving a destructor would end the program, so a failed save is just logged.
    try {
        SavePosition();
    } catch (const std::exception& e) {
        qWarning("Saving the window position failed: %s", e.what());
    }
}

void TRegForm::Loaded()
{
    if (AutoLoad)
        LoadPosition();
}

void TRegForm::LoadPosition()
{
    if (!m_form)
        return;
    QWidget& form = *m_form;
    // Without a stored key the window is centred: an 800 wide window on a 1920 wide area starting
    // at 0 goes to x = 960 - 400 = 560.
    if (!RegKeyExists(RegKey)) {
        const QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(), form.size());
        form.move(area.x() + area.width() / 2 - form.width() / 2, area.y() + area.height() / 2 - form.height() / 2);
        FitIntoScreen(form);
        return;
    }
    uint8_t state = kStateNormal;
    RegReadBinary(RegKey, QStringLiteral("RCWindowState"), &state, 1);
    // The stored bounds are not applied here, so the window keeps its designed size for when it
    // leaves the maximised state.
    if (state == kStateMaximised) {
        form.setWindowState(Qt::WindowMaximized);
        return;
    }
    form.setWindowState(state == kStateMinimised ? Qt::WindowMinimized : Qt::WindowNoState);
    // The window's current bounds are passed along as the values to fall back on.
    const int left = RegReadInteger(RegKey, QStringLiteral("RCLeft"), form.x());
    const int top = RegReadInteger(RegKey, QStringLiteral("RCTop"), form.y());
    const int width = RegReadInteger(RegKey, QStringLiteral("RCWidth"), form.width());
    const int height = RegReadInteger(RegKey, QStringLiteral("RCHeight"), form.height());
    form.move(left, top);
    form.resize(width, height);
    // Stored on another monitor or at another scale: the window comes back whole on this screen.
    FitIntoScreen(form);
}

void TRegForm::SavePosition()
{
    if (!m_form)
        return;
    // A maximised window keeps its normal bounds, which the next start restores after leaving that state.
    QRect bounds(m_form->pos(), m_form->size());
    // normalGeometry can be invalid, for instance before the window was ever shown; then the
    // current position and size are stored.
    if ((m_form->isMaximized() || m_form->isMinimized()) && m_form->normalGeometry().isValid())
        bounds = m_form->normalGeometry();
    RegWriteInteger(RegKey, QStringLiteral("RCLeft"), bounds.x());
    RegWriteInteger(RegKey, QStringLiteral("RCTop"), bounds.y());
    RegWriteInteger(RegKey, QStringLiteral("RCWidth"), bounds.width());
    RegWriteInteger(RegKey, QStringLiteral("RCHeight"), bounds.height());
    const uint8_t state = StateByte(m_form->windowState());
    RegWriteBinary(RegKey, QStringLiteral("RCWindowState"), &state, 1);
}

} // namespace tarnel
