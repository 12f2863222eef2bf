/*
 * Turns errors into message boxes captioned with the program's title, which comes from the
 * executable's file name. guard runs a handler and shows any exception it throws.
 */
#include "Application.h"

#include "Exception.h"
#include "MessageBoxes.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace vcl {

// Keeps the text before the first dot and lowercases all but the first character:
// "/opt/x/myTool.bin.1" gives "Mytool".
QString Application::titleFromExecutable(const QString& fileName)
{
    QString base = QFileInfo(fileName).fileName();
    const qsizetype dot = base.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        base.truncate(dot);
    if (base.size() > 1)
        base = base.left(1) + base.mid(1).toLower();
    return base;
}

QString Application::Title()
{
    QString exe = QCoreApplication::applicationFilePath();
    // Falls back to the first command-line argument when the path is unknown, but only once an
    // application object exists.
    if (exe.isEmpty() && QCoreApplication::instance())
        exe = QCoreApplication::arguments().value(0);
    return titleFromExecutable(exe);
}

QString Application::exceptionText(const QString& message)
{
    // Adds a full stop only after a character that sorts above '.': "failed" becomes "failed.",
    // while "Done!" and "Done." stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void Application::ShowException(const QString& message)
{
    MessageBoxes::show(MsgType::Stop, exceptionText(message), {MsgButton::Ok}, Title());
}

bool Application::guard(const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (const Exception& e) {
        ShowException(e.Message());
    } catch (const std::exception& e) {
        ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowException(QStringLiteral("Unknown error"));
    }
    return false;
}

} // namespace vcl
