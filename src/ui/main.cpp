#include <QApplication>

#include "Application.h"
#include "MainUnit.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();

    TMainForm form;
    form.show();
    return QApplication::exec();
}
