// Sarnavel Server: entry point.
#include "TfmVelkor.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The main window owns the taskbar entry: its title and icon are the program's.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/sarnavel-server.png")));
    QApplication::setDesktopFileName(QStringLiteral("sarnavel-server"));

    TfmVelkor window;
    window.startUp(); // the update wizard runs here
    fmVelkor = &window;
    // An update restart was accepted in the wizard: the program ends without showing
    // its window; the window's shutdown runs, then the updater starts.
    if (window.EndRequested())
        return 0;
    window.show();
    return app.exec();
}
