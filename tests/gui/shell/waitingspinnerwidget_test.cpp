// The busy spinner: size, timing, fading bars, start/stop behaviour and placement on its parent.
#include "gui/shell/waitingspinnerwidget.h"

#include "gui/widgetapp.h"
#include "support/testutil.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

namespace {

TEST(Spinner, DefaultsAndProgramLook) {
    kr::test::widgetApp();
    QWidget parent;  // a child spinner paints on a transparent background
    CWaitingSpinnerWidget spinner(&parent);
    EXPECT_EQ(spinner.size(), QSize(40, 40));
    EXPECT_EQ(spinner.interval(), 31);  // 1000 / (20 x pi/2)
    EXPECT_TRUE(spinner.isHidden());

    spinner.applyProgramStyle();
    EXPECT_EQ(spinner.size(), QSize(40, 40));
    EXPECT_EQ(spinner.interval(), 83);  // 1000 / 12
    const QPixmap shot = spinner.grab();
    EXPECT_EQ(shot.size(), QSize(40, 40));
    const QString artifacts = QDir(kr::test::binPath("..")).absoluteFilePath("test-artifacts");
    QDir().mkpath(artifacts);
    EXPECT_TRUE(shot.save(artifacts + "/spinner.png"));
    // The leading bar (0) points right of the centre, fully opaque; the bar opposite is faint. Painted onto a
    // transparent image, without the parent's background that grab() puts behind it.
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(image.pixelColor(36, 20).alpha(), 255);
    EXPECT_LT(image.pixelColor(3, 20).alpha(), 255);
}

TEST(Spinner, BarsFadeBehindTheLeadingOne) {
    const QColor colour(81, 4, 71, 255);
    EXPECT_EQ(CWaitingSpinnerWidget::barColor(0, 12, 70.0, 15.0, colour), colour);
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(CWaitingSpinnerWidget::barColor(k, 12, 70.0, 15.0, colour).alphaF(), 1.0 - k * 0.85 / 9, 0.005);
    }
    for (int k = 9; k <= 11; ++k) EXPECT_NEAR(CWaitingSpinnerWidget::barColor(k, 12, 70.0, 15.0, colour).alphaF(), 0.15, 0.005);
    EXPECT_EQ(CWaitingSpinnerWidget::barColor(5, 12, 70.0, 15.0, colour).rgb(), colour.rgb());  // only alpha fades
}

TEST(Spinner, StartStopAndTicks) {
    kr::test::widgetApp();
    QWidget parent;
    parent.resize(400, 300);
    auto* spinner = new CWaitingSpinnerWidget(&parent);
    spinner->applyProgramStyle();
    spinner->start();
    EXPECT_EQ(spinner->pos(), QPoint(180, 130));
    EXPECT_TRUE(spinner->isSpinning());
    EXPECT_FALSE(parent.isEnabled());

    for (int i = 0; i < 5; ++i) QMetaObject::invokeMethod(spinner, "rotate");
    EXPECT_EQ(spinner->leadBar(), 5);
    spinner->start();  // running already: timer and leading bar stay
    EXPECT_EQ(spinner->leadBar(), 5);
    for (int i = 0; i < 7; ++i) QMetaObject::invokeMethod(spinner, "rotate");
    EXPECT_EQ(spinner->leadBar(), 0);  // 12 ticks with 12 bars: back to bar 0

    QMetaObject::invokeMethod(spinner, "rotate");
    spinner->stop();
    EXPECT_EQ(spinner->leadBar(), 0);
    EXPECT_FALSE(spinner->isSpinning());
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_TRUE(parent.isEnabled());
    parent.setEnabled(false);
    spinner->stop();  // stopped already: hides again and enables the parent
    EXPECT_TRUE(parent.isEnabled());
}

TEST(Spinner, WindowFormIsNotMoved) {
    kr::test::widgetApp();
    QWidget parent;
    parent.resize(400, 300);
    CWaitingSpinnerWidget spinner(Qt::ApplicationModal, &parent, false, true);
    spinner.applyProgramStyle();
    spinner.move(7, 9);
    spinner.start();
    EXPECT_TRUE(spinner.isWindow());
    EXPECT_EQ(spinner.pos(), QPoint(7, 9));
    EXPECT_FALSE(parent.isEnabled());
    spinner.stop();
    EXPECT_TRUE(parent.isEnabled());
}

}  // namespace
