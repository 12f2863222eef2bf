#pragma once

#include "MessageBoxes.h"

#include <QList>
#include <QStringList>
#include <functional>

namespace vcl {

// Takes the place of the dialog while it lives: records every box and answers each
// one, with the queued answers first, then with the box's first button. Of several
// living spies the newest answers; when the last goes, the presenter before them
// is back.
class MessageBoxSpy : public MessageBoxPresenter {
public:
    MessageBoxSpy();
    ~MessageBoxSpy() override;
    MessageBoxSpy(const MessageBoxSpy&) = delete;
    MessageBoxSpy& operator=(const MessageBoxSpy&) = delete;

    void setNextAnswer(MsgButton answer) { m_answers.append(answer); }
    // Runs while a box is "open": lets a test look at the window at that moment.
    void onShow(std::function<void(const ShownMessage&)> callback) { m_onShow = std::move(callback); }

    const QList<ShownMessage>& messages() const { return m_messages; }
    QStringList texts() const;
    int count() const { return m_messages.size(); }
    void clear() { m_messages.clear(); }

    MsgButton present(const ShownMessage& message) override;

private:
    QList<ShownMessage> m_messages;
    QList<MsgButton> m_answers;
    std::function<void(const ShownMessage&)> m_onShow;
};

} // namespace vcl
