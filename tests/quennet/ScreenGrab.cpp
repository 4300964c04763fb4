// Saves what an X window shows on the display Qt is given, as PNG: the Xvfb test's camera.
// Usage: tnl-screen-grab <window id> <output.png>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "Usage: tnl-screen-grab <window id> <output.png>\n");
        return 2;
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(WId(std::strtoull(argv[1], nullptr, 0)));
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
