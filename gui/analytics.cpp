/*
 * Keeps one analytics client in a guarded pointer that reads null once deleted; setting another
 * client deletes the old one, and clicks go nowhere without one.
 */
#include "gui/analytics.h"

#include "common/ganalytics.h"

#include <QPointer>

namespace kr::gui {
namespace {
QPointer<GAnalytics> g_client;
}

GAnalytics* analytics() { return g_client.data(); }

void setAnalytics(GAnalytics* client) {
    if (g_client && g_client != client) delete g_client.data();
    g_client = client;
}

void sendClick(const QString& label) {
    if (g_client) g_client->sendEvent(QStringLiteral("Button"), QStringLiteral("Click"), label);
}

}  // namespace kr::gui
