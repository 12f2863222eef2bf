#pragma once

#include <QList>
#include <QString>

class QWidget;

// Modal message boxes with the toolkit's captions. Every box of the program goes
// through here, and a presenter puts it on screen.
namespace vcl {

enum class MsgType { Warning, Error, Information, Confirmation, Stop };
enum class MsgButton { Ok, Yes, No, Cancel };

struct ShownMessage {
    MsgType type;
    QString caption;
    QString text;
    QList<MsgButton> buttons;
};

// Puts a box in front of the user and returns the button that closed it. The
// program's presenter is the modal dialog; a program that runs unattended puts
// one in its place that answers without a dialog.
class MessageBoxPresenter {
public:
    virtual ~MessageBoxPresenter() = default;
    virtual MsgButton present(const ShownMessage& message) = 0;
};

class MessageBoxes {
public:
    // Caption the toolkit gives a box of this type ("警告", "エラー", "情報", ...).
    static QString captionFor(MsgType type);

    // Shows a modal box and returns the button that closed it. An empty caption
    // takes the toolkit's caption for the type.
    static MsgButton show(MsgType type, const QString& text, const QList<MsgButton>& buttons = {MsgButton::Ok},
        const QString& caption = {});

    static void warning(const QString& text) { show(MsgType::Warning, text); }
    static void error(const QString& text) { show(MsgType::Error, text); }
    static void information(const QString& text) { show(MsgType::Information, text); }
    // Yes/No question; true for Yes.
    static bool question(const QString& text);

    // Every box goes to presenter from now on (nullptr: the modal dialog again).
    // Returns the presenter it replaces; the caller keeps ownership of both.
    static MessageBoxPresenter* setPresenter(MessageBoxPresenter* presenter);
};

} // namespace vcl
