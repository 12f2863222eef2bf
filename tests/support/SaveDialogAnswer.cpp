/*
 * Gives the next save dialog a chosen file name: one static OneAnswer puts itself in as
 * TSaveDialog's presenter through the befriended Access, answers one choose call, then puts back
 * the presenter it replaced.
 */
#include "SaveDialogAnswer.h"

#include "Controls.h"

// Befriended by TSaveDialog.
struct vcl::testing::Access {
    static SaveDialogPresenter*& presenter() { return TSaveDialog::presenter(); }
};

namespace {
// Answers one Execute, then gives the dialog back to the presenter before it.
class OneAnswer : public SaveDialogPresenter {
public:
    void set(std::optional<QString> fileName)
    {
        SaveDialogPresenter*& current = vcl::testing::Access::presenter();
        // Taking over only when not already current keeps m_before from pointing at itself when
        // two answers are set in a row.
        if (fileName && current != this) {
            m_before = current;
            current = this;
        } else if (!fileName && current == this) {
            current = m_before;
        }
        m_answer = std::move(fileName);
    }

    QString choose(QWidget*, const QString&) override
    {
        const QString chosen = m_answer.value_or(QString());
        set(std::nullopt);
        return chosen;
    }

private:
    std::optional<QString> m_answer;
    SaveDialogPresenter* m_before = nullptr;
};

OneAnswer& oneAnswer()
{
    static OneAnswer answer;
    return answer;
}
} // namespace

void vcl::testing::setNextSaveAnswer(std::optional<QString> fileName)
{
    oneAnswer().set(std::move(fileName));
}
