#pragma once
// The tethering text exchange behind the window: received resources go to the
// received-text box, the typed text goes to the companion app's profile, and
// the box can be copied to the clipboard.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;
class TEdit;
class TMemo;
class TRemoteResource;
class TSaveDialog;
class TTetheringAppProfile;
class TTetheringManager;

// Holds guarded pointers to the window's components, which the window owns.
class TetheringControl : public QObject {
    Q_OBJECT
public:
    struct Components {
        TTetheringManager* manager = nullptr;
        TTetheringAppProfile* profile = nullptr;
        TMemo* received = nullptr; // Memo1
        TEdit* typed = nullptr; // Edit1
        TSaveDialog* saveDialog = nullptr;
        QWidget* dialogOwner = nullptr; // the save dialog's parent while it is open
    };

    TetheringControl(const Components& components, QObject* parent = nullptr);

    // A data resource becomes one new line (its text; empty for non-text values);
    // a stream is offered to the save dialog and written to the chosen file.
    void receiveResource(const TRemoteResource& resource);
    // Sends the typed text to the last remote profile with the companion's text (else
    // the first remote profile). An empty list raises EListError.
    void sendTypedText();
    // The whole received-text box to the clipboard.
    void copyReceivedText();

    // Received lines still on their way into the box; they go in together once
    // the pending resources are handled (one layout pass instead of one per line).
    void flushLines();

private:
    void saveStream(const TRemoteResource& resource);
    // The framework refused a peer at a limit (it tells once per limit and run).
    void showLimitNotice(const QString& message);

    QPointer<TTetheringManager> m_manager;
    QPointer<TTetheringAppProfile> m_profile;
    QPointer<TMemo> m_received;
    QPointer<TEdit> m_typed;
    QPointer<TSaveDialog> m_saveDialog;
    QPointer<QWidget> m_dialogOwner;
    QStringList m_pendingLines;
    bool m_flushQueued = false;
};
