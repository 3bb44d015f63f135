/*
 * Draws a busy indicator: a ring of rounded bars, one lead bar in full colour and the bars behind
 * it fading to a minimum opacity. A QTimer owned by the widget calls rotate() at an interval
 * derived from the bar count and the turns per second. Each tick moves the lead bar on one
 * position and repaints. start() and stop() show or hide the widget, run or halt the timer and,
 * when so built, disable the parent meanwhile. The bar length and inner radius setters resize the
 * widget, the bar count and turn setters recompute the interval, and the others take effect at the
 * next paint.
 */
#include "gui/shell/waitingspinnerwidget.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

CWaitingSpinnerWidget::CWaitingSpinnerWidget(QWidget* parent) : QWidget(parent) {
    m_centred = true;
    m_disablesParent = true;
    initDefaults();
}

CWaitingSpinnerWidget::CWaitingSpinnerWidget(Qt::WindowModality modality, QWidget* parent, bool centred,
                                             bool disablesParent)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    m_centred = centred;
    m_disablesParent = disablesParent;
    initDefaults();
    setWindowModality(modality);
    setAttribute(Qt::WA_TranslucentBackground);
}

void CWaitingSpinnerWidget::initDefaults() {
    m_barColor = QColor(Qt::black);
    m_cornerRoundness = 100.0;
    m_minOpacity = 3.141592653589793;
    m_fadeShare = 80.0;
    m_turnsPerSecond = 1.5707963267948966;
    m_barCount = 20;
    m_barLength = 10;
    m_barWidth = 2;
    m_innerRadius = 10;
    m_leadBar = 0;
    m_spinning = false;
    // The timer has this widget as parent and goes with it; the spinner stays hidden until
    // start().
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &CWaitingSpinnerWidget::rotate);
    updateSize();
    updateTimer();
    hide();
}

void CWaitingSpinnerWidget::applyProgramStyle() {
    setCornerRoundness(70.0);
    setMinimumOpacity(15.0);
    setBarCount(12);
    setFadeShare(70.0);
    setBarLength(10);
    setBarWidth(5);
    setInnerRadius(10);
    setTurnsPerSecond(1.0);
    setBarColor(QColor(81, 4, 71, 255));
}

void CWaitingSpinnerWidget::setBarColor(const QColor& color) { m_barColor = color; }
void CWaitingSpinnerWidget::setCornerRoundness(double percent) { m_cornerRoundness = percent; }
void CWaitingSpinnerWidget::setMinimumOpacity(double percent) { m_minOpacity = percent; }
void CWaitingSpinnerWidget::setFadeShare(double percent) { m_fadeShare = percent; }

void CWaitingSpinnerWidget::setTurnsPerSecond(double turns) {
    m_turnsPerSecond = turns;
    updateTimer();
}

void CWaitingSpinnerWidget::setBarCount(int bars) {
    m_barCount = bars;
    m_leadBar = 0;
    updateTimer();
}

void CWaitingSpinnerWidget::setBarLength(int pixels) {
    m_barLength = pixels;
    updateSize();
}

void CWaitingSpinnerWidget::setBarWidth(int pixels) { m_barWidth = pixels; }

void CWaitingSpinnerWidget::setInnerRadius(int pixels) {
    m_innerRadius = pixels;
    updateSize();
}

int CWaitingSpinnerWidget::interval() const { return m_timer->interval(); }

void CWaitingSpinnerWidget::updateSize() {
    // Example: inner radius 10 and bar length 10 give a 40 by 40 widget, enough for bars reaching
    // radius 20 from its centre; bar width is not counted.
    const int side = 2 * (m_innerRadius + m_barLength);
    setFixedSize(side, side);
}

void CWaitingSpinnerWidget::updateTimer() {
    // Example: 12 bars at 1.0 turn per second are 12 steps a second, an interval of int(1000 / 12)
    // = 83 ms.
    const double perStep = double(m_barCount) * m_turnsPerSecond;
    // A spinner set to no bars or no turns does not step; a zero interval would fire on every event loop pass.
    m_timer->setInterval(perStep > 0 ? std::max(1, int(1000.0 / perStep)) : 1000);
}

void CWaitingSpinnerWidget::placeOnParent() {
    QWidget* parent = parentWidget();
    if (!parent || !m_centred) return;
    move(parent->width() / 2 - width() / 2, parent->height() / 2 - height() / 2);
}

void CWaitingSpinnerWidget::start() {
    placeOnParent();
    m_spinning = true;
    show();
    if (parentWidget() && m_disablesParent) parentWidget()->setEnabled(false);
    // A second start() leaves a running timer and its lead bar as they are.
    if (!m_timer->isActive()) {
        m_timer->start();
        m_leadBar = 0;
    }
}

void CWaitingSpinnerWidget::stop() {
    m_spinning = false;
    hide();
    if (parentWidget() && m_disablesParent) parentWidget()->setEnabled(true);
    if (m_timer->isActive()) {
        m_timer->stop();
        m_leadBar = 0;
    }
}

void CWaitingSpinnerWidget::rotate() {
    ++m_leadBar;
    // Wrapping keeps the lead bar within 0 to m_barCount - 1.
    if (m_leadBar >= m_barCount) m_leadBar = 0;
    update();
}

QColor CWaitingSpinnerWidget::barColor(int distance, int count, double fadeShare, double minimumOpacity,
                                       const QColor& color) {
    if (distance == 0) return color;
    const double minAlpha = minimumOpacity / 100.0;
    // Example with applyProgramStyle: 12 bars, fade share 70 and minimum 15 give threshold ceil(11
    // * 0.7) = 8; full alpha drops by 0.85 / 9 per step, so distance 1 is about 0.91, 8 about
    // 0.24, and 9 to 11 are 0.15.
    const int threshold = int(std::ceil((count - 1) * fadeShare / 100.0));
    QColor out = color;
    if (distance > threshold) {
        out.setAlphaF(float(minAlpha));
        return out;
    }
    const double step = (color.alphaF() - minAlpha) / (threshold + 1);
    out.setAlphaF(float(std::clamp(color.alphaF() - step * distance, 0.0, 1.0)));
    return out;
}

void CWaitingSpinnerWidget::paintEvent(QPaintEvent*) {
    // Centring again on every paint keeps the spinner in the middle after the parent is resized.
    placeOnParent();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::transparent);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    if (m_leadBar >= m_barCount) m_leadBar = 0;
    for (int i = 0; i < m_barCount; ++i) {
        painter.save();
        painter.translate(m_innerRadius + m_barLength, m_innerRadius + m_barLength);
        // QPainter::rotate turns clockwise, so bar i sits i * 360 / count degrees round, 30
        // degrees apart with 12 bars.
        painter.rotate(360.0 * i / m_barCount);
        painter.translate(m_innerRadius, 0);
        // How many steps bar i trails the lead, wrapped: lead 2 and bar 5 of 12 give 9.
        int distance = m_leadBar - i;
        if (distance < 0) distance += m_barCount;
        painter.setBrush(barColor(distance, m_barCount, m_fadeShare, m_minOpacity, m_barColor));
        // The bar runs along the ray from inner radius to inner radius plus length, centred on it;
        // Qt::RelativeSize reads the roundness as a percentage of half its size.
        painter.drawRoundedRect(QRect(0, -(m_barWidth / 2), m_barLength, m_barWidth), m_cornerRoundness,
                                m_cornerRoundness, Qt::RelativeSize);
        painter.restore();
    }
}
