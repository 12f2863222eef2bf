/*
 * Wraps Qt widgets under toolkit-style names. The list is flat and single-selection, with captions
 * that can be edited up to a length cap. The text box can begin with an empty line, the save
 * dialog's chooser can be swapped out, and the clipboard is reached through two functions.
 */
#include "Controls.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace {
// In-place caption editor with a length cap: a caption is handed back to the
// Bluetooth library, so it must not grow without bound.
class CaptionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Only line-edit editors get the cap; any other editor the base delegate makes is returned
    // unchanged.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setMaxLength(TListView::MaxCaptionLength);
        return editor;
    }
};
} // namespace

TListView::TListView(QWidget* parent)
    : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // A first click only selects; editing starts on a click on the already selected row or on the
    // edit key, not on a double-click.
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setItemDelegateForColumn(0, new CaptionDelegate(this));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

QTreeWidgetItem* TListView::AddRow(const QString& caption)
{
    auto* row = new QTreeWidgetItem(this);
    row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
    row->setText(0, caption);
    return row;
}

QTreeWidgetItem* TListView::Selected() const
{
    const auto items = selectedItems();
    return items.isEmpty() ? nullptr : items.first();
}

void TListView::SetSelected(QTreeWidgetItem* row)
{
    clearSelection();
    if (row) {
        row->setSelected(true);
        // NoUpdate moves the current item to the row without disturbing the selection just made.
        setCurrentItem(row, 0, QItemSelectionModel::NoUpdate);
    }
}

void TListView::SetCaption(QTreeWidgetItem* row, const QString& text)
{
    if (row)
        row->setText(0, text);
}

void TListView::SetSubItem(QTreeWidgetItem* row, int index, const QString& text)
{
    // Sub-item 0 lives in column 1; a negative index is ignored, so the caption in column 0 cannot
    // be overwritten.
    if (row && index >= 0)
        row->setText(index + 1, text);
}

TMemo::TMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        // m_adding marks changes made by LinesAdd, so only the user's own edits clear the
        // empty-first-line flag.
        if (!m_adding)
            m_emptyFirstLine = false; // the user edited the box
    });
}

void TMemo::LinesAdd(const QString& line)
{
    m_adding = true;
    // appendPlainText reuses the first block of an empty document, which would
    // swallow an empty first line added before.
    if (m_emptyFirstLine && document()->isEmpty())
        appendPlainText(QLatin1Char('\n') + line);
    else
        appendPlainText(line);
    // Stays true only after an empty line went into an empty box: adding "" and then "x" gives the
    // lines "" and "x" rather than just "x".
    m_emptyFirstLine = document()->isEmpty();
    m_adding = false;
}

TEdit::TEdit(QWidget* parent)
    : QLineEdit(parent)
{
}

TSaveDialog::TSaveDialog(QObject* parent)
    : QObject(parent)
{
}

SaveDialogPresenter*& TSaveDialog::presenter()
{
    static SaveDialogPresenter* current = nullptr;
    return current;
}

bool TSaveDialog::Execute(QWidget* owner)
{
    const QString chosen
        = presenter() ? presenter()->choose(owner, FileName) : QFileDialog::getSaveFileName(owner, QString(), FileName);
    // A cancelled choice leaves FileName as it was; that name is also what the chooser is offered
    // first.
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}

namespace Clipboard {
void SetText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}
QString Text()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}
} // namespace Clipboard
