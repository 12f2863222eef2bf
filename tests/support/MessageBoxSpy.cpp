/*
 * Keeps a list of living spies so each box goes to the newest one, and remembers the presenter
 * installed before the first spy so it can be put back when the last spy ends.
 */
#include "MessageBoxSpy.h"

namespace vcl {

namespace {
// Spies may end in any order (a fixture replacing its spy makes the new one first).
QList<MessageBoxSpy*>& livingSpies()
{
    static QList<MessageBoxSpy*> spies;
    return spies;
}

MessageBoxPresenter*& presenterBeforeSpies()
{
    static MessageBoxPresenter* presenter = nullptr;
    return presenter;
}
} // namespace

MessageBoxSpy::MessageBoxSpy()
{
    MessageBoxPresenter* replaced = MessageBoxes::setPresenter(this);
    // Only the first spy keeps what it replaced; later spies only replace another spy.
    if (livingSpies().isEmpty())
        presenterBeforeSpies() = replaced;
    livingSpies().append(this);
}

MessageBoxSpy::~MessageBoxSpy()
{
    livingSpies().removeOne(this);
    // Removing from anywhere in the list lets spies end in any order; the newest one left takes
    // over.
    MessageBoxes::setPresenter(livingSpies().isEmpty() ? presenterBeforeSpies() : livingSpies().last());
}

MsgButton MessageBoxSpy::present(const ShownMessage& message)
{
    m_messages.append(message);
    if (m_onShow)
        m_onShow(message);
    if (!m_answers.isEmpty())
        return m_answers.takeFirst();
    // With no queued answer, the box's first button is returned, so buttons must not be empty.
    return message.buttons.first();
}

QStringList MessageBoxSpy::texts() const
{
    QStringList out;
    for (const auto& m : m_messages)
        out << m.text;
    return out;
}

} // namespace vcl
