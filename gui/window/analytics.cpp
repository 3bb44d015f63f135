/*
 * Holds the process-wide client in a QPointer, so a client deleted elsewhere reads as null;
 * sendClick hands each label to the observer first, then to any client.
 */
#include "gui/window/analytics.h"

#include "common/ganalytics.h"

#include <QPointer>

namespace kr::gui {
namespace {
QPointer<GAnalytics> g_client;
std::function<void(const QString&)> g_observer;  // GUI thread only, like the client
}  // namespace

GAnalytics* analytics() { return g_client.data(); }

void setAnalytics(GAnalytics* client) {
    // Setting the current client again must not delete it.
    if (g_client && g_client != client) delete g_client.data();
    g_client = client;
}

void setClickObserver(std::function<void(const QString&)> observer) { g_observer = std::move(observer); }

void sendClick(const QString& label) {
    if (g_observer) g_observer(label);
    if (g_client) g_client->sendEvent(QStringLiteral("Button"), QStringLiteral("Click"), label);
}

}  // namespace kr::gui
