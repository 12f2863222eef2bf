/*
 * A captioned panel that collapses to its caption strip and expands back. The panel paints its own
 * body gradient, caption strip, border and bold caption text. A tool button in the caption calls
 * setCollapsed with the opposite of the current state. setCollapsed resizes the panel between
 * CaptionHeight and the height saved when it collapsed. placeButton keeps the button at the
 * caption's right end and runs on construction and on every resize.
 */
#include "TAdvPanel.h"

#include "Colors.h"

#include <QLinearGradient>
#include <QPainter>
#include <QToolButton>

namespace {
const QColor BodyFrom = fromTColor(16643823); // #EFF6FD
const QColor BodyTo = fromTColor(15784647); // #C7DAF0
const QColor BorderColor = fromTColor(13087391); // #9FB2C7
const QColor CaptionText = fromTColor(5978398); // #1E395B
} // namespace

TAdvPanel::TAdvPanel(QWidget* parent)
    : QWidget(parent)
    , m_button(new QToolButton(this))
{
    setAttribute(Qt::WA_StyledBackground, false);
    m_button->setObjectName(QStringLiteral("collapseButton"));
    m_button->setAutoRaise(true);
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setArrowType(Qt::UpArrow);
    m_button->setToolTip(tr("Collapse"));
    m_button->setFixedSize(16, 16);
    connect(m_button, &QToolButton::clicked, this, [this] { setCollapsed(!m_collapsed); });
    // Positions the button for the initial width, before any resize event arrives.
    placeButton();
}

void TAdvPanel::setCaption(const QString& caption)
{
    m_caption = caption;
    update();
}

void TAdvPanel::setCollapsed(bool collapsed)
{
    // Without this early return, collapsing twice would save CaptionHeight as the expanded height,
    // and expanding would then restore nothing.
    if (collapsed == m_collapsed)
        return;
    m_collapsed = collapsed;
    if (collapsed) {
        // The height is saved before shrinking so that expanding returns to it.
        m_expandedHeight = height();
        // Children stay where they are; the panel simply clips them away.
        resize(width(), CaptionHeight);
    } else {
        resize(width(), m_expandedHeight);
    }
    m_button->setArrowType(collapsed ? Qt::DownArrow : Qt::UpArrow);
    m_button->setToolTip(collapsed ? tr("Expand") : tr("Collapse"));
}

void TAdvPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeButton();
}

void TAdvPanel::placeButton()
{
    // The button sits 3 px from the right edge and is centred in the caption strip; for example, a
    // 200 px wide panel with a 16 px button puts it at x = 181.
    m_button->move(width() - m_button->width() - 3, (CaptionHeight - m_button->height()) / 2);
}

void TAdvPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    QLinearGradient body(r.topLeft(), r.bottomLeft());
    body.setColorAt(0, BodyFrom);
    body.setColorAt(1, BodyTo);
    p.fillRect(r, body);

    const QRect bar(0, 0, width(), CaptionHeight);
    QLinearGradient cap(bar.topLeft(), bar.bottomLeft());
    cap.setColorAt(0, BodyFrom);
    cap.setColorAt(1, BodyTo);
    p.fillRect(bar, cap);
    p.setPen(BorderColor);
    p.drawLine(bar.bottomLeft(), bar.bottomRight());
    // The rectangle is shrunk by one pixel so that the 1 px right and bottom border lines fall
    // inside the widget.
    p.drawRect(r.adjusted(0, 0, -1, -1));

    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(CaptionText);
    // The text box stops 24 px short of the right edge, which keeps the caption clear of the 16 px
    // button and its 3 px margin.
    p.drawText(QRect(2, 4, width() - 24, CaptionHeight - 4), Qt::AlignLeft | Qt::AlignTop, m_caption);
}
