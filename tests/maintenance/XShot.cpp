// Saves what an X screen shows as a PNG: the whole screen, or one window by its id.
// Usage: tnl-xshot <output.png> [window id]   (DISPLAY names the screen)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: tnl-xshot <output.png> [window id]\n");
        return 2;
    }
    const WId window = argc == 3 ? static_cast<WId>(QByteArray(argv[2]).toULongLong()) : 0;
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
