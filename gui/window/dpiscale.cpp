/*
 * Caches the scale in a file-level float; zero or less means not yet computed, so the first call
 * recomputes it.
 */
#include "gui/window/dpiscale.h"

#include <QGuiApplication>
#include <QScreen>

namespace kr::gui {
namespace {
float g_scale = 0.0f;
}

float dpiScale() {
    if (g_scale <= 0.0f) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // At 120 logical dpi the scale is 1.25, so scaled(22) gives 27.
        g_scale = screen ? float(screen->logicalDotsPerInchX() / 96.0) : 1.0f;
        if (g_scale <= 0.0f) g_scale = 1.0f;
    }
    return g_scale;
}

void setDpiScale(float scale) { g_scale = scale; }

int scaled(int pixels) { return int(float(pixels) * dpiScale()); }

}  // namespace kr::gui
