/*
 * Shared, fixed English messages for the update wizard. Those with "\n" break onto a second line
 * in the word-wrapped labels. TextLastFailed is shown with a newline and the updater's reason
 * after it. Each constant is a namespace-scope const, so it has internal linkage: every file that
 * includes this header gets its own copy, and none is translated at run time.
 */
#pragma once
// The update wizard's texts, the framework's English texts where there are any.

#include <QString>

namespace webupdate::wizard {

const QString TextWelcome = QStringLiteral("Press start to start checking for available application updates ...");
const QString TextNoConnect = QStringLiteral("Could not connect to update server or\nNo update found on server ...");
const QString TextNoNewVersion = QStringLiteral("No new version available.");
const QString TextNewVersionAvailable = QStringLiteral("New version available.");
const QString TextFailedDownload = QStringLiteral("Failed to download updates");
const QString TextNoFiles = QStringLiteral("No files found for update");
const QString TextCompleted = QStringLiteral("Update completed ...");
const QString TextPressRestart = QStringLiteral("Press restart to start the updated application.");
const QString TextShutdown = QStringLiteral("Shutdown application to update executable files ?");
const QString TextInstallFailed = QStringLiteral("The update could not be installed.");
const QString TextPackageManaged
    = QStringLiteral("This installation is updated by the system's package manager; the update is not installed here.");
const QString TextLastFailed = QStringLiteral("The last update was not installed; the program was left as it was:");

} // namespace webupdate::wizard
