#include <QApplication>

#include "Application.h"
#include "MainUnit.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ravok::ui::SetUpApplication();

    // SIGINT or SIGTERM: a test under way ends at once and closes its ports,
    // then the program quits with 128 + the signal's number. The window,
    // and whatever port it still holds, is closed on the way out.
    const ravok::ui::StopSignals stopSignals([](int signal) { QApplication::exit(128 + signal); });

    TMainForm form;
    form.show();
    return QApplication::exec();
}
