// Update check at start-up: the settings of the checker and its wizard.
#include "TfmVelkor.h"

#include "UpdateSettings.h"
#include "WebUpdate.h"

#include <QCoreApplication>
#include <QThread>

void TfmVelkor::setupUpdate()
{
    update::configureWebUpdate(WebUpdate1);
    // After "Restart": the program ends the normal way, so FormDestroy and the
    // components' shutdown (search, agent, tethering profile, threads) run before
    // WebUpdate1 is freed and starts the updater. The wizard runs inside FormCreate,
    // before the main loop: then main() sees EndRequested() and shows no window.
    WebUpdate1->Terminate = [this] {
        m_endRequested = true;
        if (QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::quit();
    };
    update::configureWizard(WebUpdateWizard1, WebUpdate1);
}
