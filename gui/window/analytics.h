// The window program's usage-analytics client: one per process, replaced by the start-up (a maintenance client
// for /g, then the session client of the application identity). Each user action sends one event "Button" /
// "Click" / <label>. GUI thread only (the client needs that thread's event loop).
#pragma once

#include <QString>
#include <functional>

class GAnalytics;

namespace kr::gui {

// The process-wide client, null until one is set.
GAnalytics* analytics();
// Makes `client` the process-wide one; the earlier one is deleted. Null just deletes it.
void setAnalytics(GAnalytics* client);
// Sends "Button" / "Click" / label through the process-wide client, when there is one.
void sendClick(const QString& label);
// Tests: is handed every label sendClick is given, with or without a client; an empty function ends that.
void setClickObserver(std::function<void(const QString&)> observer);

}  // namespace kr::gui
