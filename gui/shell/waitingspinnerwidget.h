// The busy indicator of the window: a ring of rounded bars, one fully opaque and the ones behind it fading out, the
// opaque position moving one bar per timer tick. While it turns it can disable the widget it belongs to, so the
// user cannot act while the program works. GUI thread only; other threads reach start() and stop() through
// queued or automatic connections.
//
// Two forms:
//  - CWaitingSpinnerWidget(parent): a child widget, centred on its parent, disabling it while turning (the service
//    stop, the folder probe of the file type manager);
//  - CWaitingSpinnerWidget(modality, parent, centred, disablesParent): a frameless, translucent window of its own
//    (the index loading); not moved by the spinner, the window system places it.
// Users call applyProgramStyle() right after construction: 12 bars, 40 x 40 pixels, a step every 83 ms.
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

class CWaitingSpinnerWidget : public QWidget {
    Q_OBJECT

public:
    explicit CWaitingSpinnerWidget(QWidget* parent = nullptr);
    CWaitingSpinnerWidget(Qt::WindowModality modality, QWidget* parent = nullptr, bool centred = true,
                          bool disablesParent = true);

    // The program's look: roundness 70, minimum opacity 15 %, 12 bars, fade over 70 % of the ring, bars 10 long
    // and 5 wide around an empty centre of radius 10, one turn a second, colour (81, 4, 71).
    void applyProgramStyle();

    // Setters; the size (2 x (inner radius + bar length), fixed) and the timer interval (1000 / (bars x turns per
    // second) ms, truncated) follow every change they depend on. setBarCount also puts the leading bar back to 0.
    void setBarColor(const QColor& color);
    void setCornerRoundness(double percent);
    void setMinimumOpacity(double percent);
    void setFadeShare(double percent);
    void setTurnsPerSecond(double turns);
    void setBarCount(int bars);
    void setBarLength(int pixels);
    void setBarWidth(int pixels);
    void setInnerRadius(int pixels);

    int leadBar() const { return m_leadBar; }
    bool isSpinning() const { return m_spinning; }
    int interval() const;  // ms between steps

    // The colour of a bar `distance` bars behind the leading one: the colour itself for the leading bar; alpha
    // falling in equal steps over the first ceil((count - 1) x fade / 100) bars; minimumOpacity / 100 beyond.
    static QColor barColor(int distance, int count, double fadeShare, double minimumOpacity, const QColor& color);

public slots:
    // Places the spinner on its parent, shows it, disables the parent (when it does so) and starts the timer with
    // the leading bar at 0. While it runs already, the timer and the leading bar are left alone.
    void start();
    // Hides it, enables the parent again (when it disables it) and stops the timer, leading bar back to 0. Calling
    // it on a stopped spinner only hides it again and enables the parent.
    void stop();

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void rotate();

private:
    void initDefaults();
    void updateSize();
    void updateTimer();
    void placeOnParent();

    // All set by initDefaults(), which both constructors run.
    QColor m_barColor;
    double m_cornerRoundness;   // bar corner radii, percent of the bar (relative size)
    double m_minOpacity;        // opacity of the faintest bars, percent
    double m_fadeShare;         // share of the ring, percent, over which the trail fades
    double m_turnsPerSecond;
    int m_barCount;
    int m_barLength;
    int m_barWidth;
    int m_innerRadius;
    QTimer* m_timer;            // child; its timeout() drives rotate()
    bool m_centred;             // move to the centre of the parent before showing and painting
    bool m_disablesParent;      // disable the parent while turning
    int m_leadBar;              // index of the fully opaque bar
    bool m_spinning;            // between start() and stop()
};
