/*
 * An On/Off switch whose thumb covers half its width. m_dragPos runs from 0, with the thumb on the
 * right half and the On caption showing, to 1, with the thumb on the left and Off showing. A press
 * starts a drag, and each move turns the horizontal distance into m_dragPos. A release snaps to
 * the nearer side after a drag or toggles after a plain click, and keys pick a state directly. All
 * user paths go through userSet, which emits OnStateChanged only when the state changes. setState,
 * called from code, moves the thumb and emits nothing.
 */
#include "TAdvSmoothSlider.h"

#include "Colors.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
struct Fill {
    QColor from, to, mirrorFrom, mirrorTo;
};
const Fill OnFill {fromTColor(11196927), fromTColor(7257087), fromTColor(4370174), fromTColor(8053246)};
const Fill OffFill {fromTColor(16773091), fromTColor(16768452), fromTColor(16765357), fromTColor(16767936)};
const QColor OnBorder = fromTColor(4370174);
const QColor ThumbFrom = fromTColor(16773091), ThumbTo = fromTColor(16765615);
const QColor DisabledFrom = fromTColor(15921906), DisabledTo = fromTColor(11974326);
const QColor DisabledBorder = fromTColor(9841920);

// Paints the upper half with from→to and the lower half with mirrorFrom→mirrorTo, each as its own
// vertical gradient.
void fillHalf(QPainter& p, const QRectF& r, const Fill& f)
{
    const QRectF top(r.left(), r.top(), r.width(), r.height() / 2);
    const QRectF bottom(r.left(), r.center().y(), r.width(), r.height() / 2);
    QLinearGradient g1(top.topLeft(), top.bottomLeft());
    g1.setColorAt(0, f.from);
    g1.setColorAt(1, f.to);
    QLinearGradient g2(bottom.topLeft(), bottom.bottomLeft());
    g2.setColorAt(0, f.mirrorFrom);
    g2.setColorAt(1, f.mirrorTo);
    p.fillRect(top, g1);
    p.fillRect(bottom, g2);
}
} // namespace

TAdvSmoothSlider::TAdvSmoothSlider(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void TAdvSmoothSlider::setState(TAdvSmoothSliderState state)
{
    m_state = state;
    // The thumb jumps to the new state's end without emitting OnStateChanged.
    m_dragPos = state == ssOn ? 0 : 1;
    update();
}

void TAdvSmoothSlider::setOnCaption(const QString& c)
{
    m_onCaption = c;
    update();
}

void TAdvSmoothSlider::setOffCaption(const QString& c)
{
    m_offCaption = c;
    update();
}

void TAdvSmoothSlider::userSet(TAdvSmoothSliderState state)
{
    // The thumb is snapped before the early return, so a drag released on the side it started from
    // still springs back.
    m_dragPos = state == ssOn ? 0 : 1;
    update();
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT OnStateChanged(this, state, valueFor(state));
}

QRect TAdvSmoothSlider::thumbRect(double pos) const
{
    const int w = width() / 2;
    // For a width of 100: w = 50, pos 0 gives x = 50, pos 1 gives x = 0, and pos 0.5 gives x = 25.
    const int x = int((1.0 - pos) * (width() - w));
    return QRect(x, 0, w, height());
}

void TAdvSmoothSlider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px antialiased outline on pixel centres inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(r, 4, 4);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    p.setFont(f);

    if (!isEnabled()) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, DisabledFrom);
        g.setColorAt(1, DisabledTo);
        p.fillPath(outline, g);
        p.setPen(DisabledBorder);
        p.drawPath(outline);
        const QRect thumb = thumbRect(m_dragPos);
        p.setPen(QColor(0x60, 0x60, 0x60));
        // When disabled, only the caption on the side the thumb leaves uncovered is drawn.
        const QRect label = m_dragPos < 0.5 ? QRect(0, 0, thumb.left(), height())
                                            : QRect(thumb.right(), 0, width() - thumb.right(), height());
        p.drawText(label, Qt::AlignCenter, m_dragPos < 0.5 ? m_onCaption : m_offCaption);
        QPainterPath tp;
        tp.addRoundedRect(QRectF(thumb).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        p.fillPath(tp, QColor(0xE8, 0xE8, 0xE8));
        p.setPen(DisabledBorder);
        p.drawPath(tp);
        return;
    }

    // On side on the left, Off side on the right; the thumb covers the side not shown.
    p.save();
    // The clip keeps both fills inside the rounded outline; save and restore drop the clip again
    // before the border and text are drawn.
    p.setClipPath(outline);
    const QRect thumb = thumbRect(m_dragPos);
    // The On and Off fills meet at the thumb's centre, so the colours follow the thumb while it is
    // dragged.
    fillHalf(p, QRectF(0, 0, thumb.center().x(), height()), OnFill);
    fillHalf(p, QRectF(thumb.center().x(), 0, width() - thumb.center().x(), height()), OffFill);
    p.restore();
    // The On border is drawn only while the thumb is nearer the On position.
    if (m_dragPos < 0.5) {
        p.setPen(OnBorder);
        p.drawPath(outline);
    }
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(0, 0, thumb.left(), height()), Qt::AlignCenter, m_onCaption);
    p.drawText(QRect(thumb.right(), 0, width() - thumb.right(), height()), Qt::AlignCenter, m_offCaption);

    QPainterPath tp;
    tp.addRoundedRect(QRectF(thumb).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    QLinearGradient tg(thumb.topLeft(), thumb.bottomLeft());
    tg.setColorAt(0, ThumbFrom);
    tg.setColorAt(1, ThumbTo);
    p.fillPath(tp, tg);
    p.setPen(ThumbTo.darker(115));
    p.drawPath(tp);
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 3, 3);
    }
}

void TAdvSmoothSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    m_moved = false;
    m_pressX = int(event->position().x());
}

void TAdvSmoothSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_dragging)
        return;
    const int dx = int(event->position().x()) - m_pressX;
    // Moves of 2 px or less keep the gesture a click, so the release toggles instead of snapping;
    // the thumb still follows them meanwhile.
    if (std::abs(dx) > 2)
        m_moved = true;
    // span is the thumb's travel, width minus thumb width; the floor of 1 prevents division by
    // zero on a widget 0 px wide.
    const double span = std::max(1, width() - width() / 2);
    const double base = m_state == ssOn ? 0.0 : 1.0;
    // Example at width 100 (span 50), starting On (base 0): dragging 20 px left gives 0.4, and 30
    // px left gives 0.6, so the release then lands on Off.
    m_dragPos = std::clamp(base - dx / span, 0.0, 1.0);
    update();
}

void TAdvSmoothSlider::mouseReleaseEvent(QMouseEvent* event)
{
    // A release whose press did not start a drag here is ignored.
    if (!m_dragging || event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    if (m_moved)
        userSet(m_dragPos < 0.5 ? ssOn : ssOff); // a drag ends on the nearer side
    else
        userSet(m_state == ssOn ? ssOff : ssOn); // a click toggles
}

void TAdvSmoothSlider::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Space and Enter toggle; Left/Home force On and Right/End force Off, emitting only if the
        // state changes.
        userSet(m_state == ssOn ? ssOff : ssOn);
        break;
    case Qt::Key_Left:
    case Qt::Key_Home:
        userSet(ssOn);
        break;
    case Qt::Key_Right:
    case Qt::Key_End:
        userSet(ssOff);
        break;
    default:
        // Other keys go to QWidget so that they are not swallowed.
        QWidget::keyPressEvent(event);
    }
}

void TAdvSmoothSlider::changeEvent(QEvent* event)
{
    // Repaint on an enabled change, because the disabled look uses a separate painting branch.
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}
