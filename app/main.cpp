// Sarnavel Server: entry point.
#include "AppFonts.h"
#include "TfmVelkor.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum ExitCode { Ok = 0, NoDisplay = 1, Usage = 2 };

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

bool envSet(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt aborts when no window system can be reached. Nothing to reach and nothing chosen
// (QT_QPA_PLATFORM, -platform): say so and end instead.
bool noDisplay(int argc, char** argv)
{
    if (envSet("QT_QPA_PLATFORM") || envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"))
        return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0
            || std::strncmp(argv[i], "-platform=", 10) == 0 || std::strncmp(argv[i], "--platform=", 11) == 0)
            return false;
    return true;
}

const char* const NoDisplayText
    = "sarnavel-server: cannot open a window: no display (set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM)\n";

// A window system that was chosen but cannot be reached ends the same way, not with abort().
void failWithoutDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        std::fprintf(stderr, "sarnavel-server: %s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    std::fputs(NoDisplayText, stderr);
    std::fflush(stderr);
    std::_Exit(NoDisplay);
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

    if (noDisplay(argc, argv)) {
        std::fputs(NoDisplayText, stderr);
        return NoDisplay;
    }
    const QtMessageHandler previous = qInstallMessageHandler(failWithoutDisplay);
    QApplication app(argc, argv); // takes Qt's own options out of the arguments
    qInstallMessageHandler(previous);
    setNames();
    QCommandLineParser parser;
    describe(parser);
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QString error
            = parser.errorText().isEmpty() ? QStringLiteral("no arguments are taken") : parser.errorText();
        std::fprintf(stderr, "sarnavel-server: %s (see 'sarnavel-server --help')\n", qPrintable(error));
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
