#include <QApplication>

#include "MainUnit.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The name, not the display name: Qt appends a display name to every
    // window title, and the window's caption must stand exactly as set.
    QApplication::setApplicationName(QStringLiteral("Ravok"));

    TMainForm form;
    form.show();
    return QApplication::exec();
}
