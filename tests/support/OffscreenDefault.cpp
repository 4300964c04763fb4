// The GUI tests draw offscreen unless told otherwise, also when the build lists them (before any display is
// known); set before main creates the application object.
#include <QByteArray>
#include <QtGlobal>

namespace {

const bool kOffscreenDefault = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    return true;
}();

} // namespace
