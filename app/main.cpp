// Sarnavel Server: entry point.
#include "AppFonts.h"
#include "TfmVelkor.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <cstdio>
#include <cstring>

namespace {

enum ExitCode { Ok = 0, Usage = 2 };

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Sarnavel Server: the Bluetooth end of the text link with the companion phone app.\n"
                       "Qt's own options (e.g. -platform) are accepted as well."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// --help and --version answer without a display, before the window's toolkit starts.
bool asksForHelpOrVersion(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char* o : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], o) == 0)
                return true;
    return false;
}

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("sarnavel-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SARNAVEL_VERSION));
}

} // namespace

int main(int argc, char* argv[])
{
    if (asksForHelpOrVersion(argc, argv)) {
        QCoreApplication core(argc, argv);
        setNames();
        QCommandLineParser parser;
        describe(parser);
        parser.process(core); // prints and exits
    }

    QApplication app(argc, argv); // takes Qt's own options out of the arguments
    setNames();
    QCommandLineParser parser;
    describe(parser);
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString error
            = parser.errorText().isEmpty() ? QStringLiteral("no arguments are taken") : parser.errorText();
        std::fprintf(stderr, "sarnavel-server: %s\nTry 'sarnavel-server --help'.\n", qPrintable(error));
        return Usage;
    }

    // The stored column widths were made for Tahoma; without it the fallback font is used.
    appfonts::loadLayoutFonts();
    // The main window owns the taskbar entry: its title and icon are the program's.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/sarnavel-server.png")));
    QApplication::setDesktopFileName(QStringLiteral("sarnavel-server"));

    TfmVelkor window;
    window.startUp(); // the update wizard runs here
    fmVelkor = &window;
    // An update restart was accepted in the wizard: the program ends without showing
    // its window; the window's shutdown runs, then the updater starts.
    if (window.EndRequested())
        return Ok;
    window.show();
    return app.exec();
}
