// ravok-screenshot FILE.png: saves the current X screen to FILE.png.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ravok-screenshot FILE.png\n");
        return 2;
    }
    // The application object must exist before a screen can be asked for.
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "ravok-screenshot: no screen\n");
        return 1;
    }
    // Window 0 stands for the whole screen.
    const QPixmap shot = screen->grabWindow(0);
    // The format is given, so the file is a PNG whatever its name ends in.
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "ravok-screenshot: could not save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
