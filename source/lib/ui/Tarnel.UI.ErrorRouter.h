// The one place a window's errors end: every slot, timer and model callback of the UI library runs its work
// through RouteErrors, so no exception crosses the Qt event loop. Product errors become a warning box, database
// errors go to the database-error dialog (a hook the programs install once it exists), the silent abort is
// swallowed.
#pragma once

#include <QString>
#include <exception>
#include <functional>

class QWidget;

namespace tarnel {

// Shows one message for a failure; parent may be null.
using TErrorBoxHook = std::function<void(QWidget* parent, const QString& text)>;
// The database-error dialog; it is given the error itself so it can show the friendly and the detailed text.
using TDatabaseErrorHook = std::function<void(QWidget* parent, const std::exception& error)>;

// A warning box by default; tests install a recorder so nothing modal runs.
void SetWarningBoxHook(TErrorBoxHook hook);
// Without a hook, database errors show their friendly text in a warning box.
void SetDatabaseErrorHook(TDatabaseErrorHook hook);

// Shows error the way its class asks for. EAbort shows nothing.
void ShowRoutedError(QWidget* parent, const std::exception& error);
void ShowWarningBox(QWidget* parent, const QString& text);

// Runs work; any exception ends in ShowRoutedError. True when work finished without one.
template <typename F> bool RouteErrors(QWidget* parent, F&& work) noexcept
{
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        ShowRoutedError(parent, e);
    } catch (...) {
        ShowWarningBox(parent, QStringLiteral("Unknown error"));
    }
    return false;
}

// What the GUI programs install at start-up: the busy cursor behind the hour-glass counter, the session's
// login dialog, the database-error dialog and the query collections' parameter editor.
void InstallUIHooks();

} // namespace tarnel
