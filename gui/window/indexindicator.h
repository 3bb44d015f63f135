// What the indexing indicator in the corner of the menu bar shows: busy, idle or stopped. Each tick (every
// 3000 ms) asks whether the service runs; if it does, the status block's indexer state and the processor use of
// KRService and KRIHelper decide between busy and idle (idle: state 4 and both below 5 hundredths of a percent);
// a service that does not run shows the stopped image once and then nothing changes until it runs again.
//
// Plain class: the service, the status block's name and the processor measure are given, so tests drive every
// state without a window or a service. GUI thread only.
#pragma once

#include <QString>
#include <functional>

class IServiceControl;

class CIndexIndicator {
public:
    enum class Image { Idle, Busy, Stopped };
    static constexpr int kTickMs = 3000;
    static constexpr int kQuietBelow = 5;  // hundredths of a percent of the machine

    // service: must outlive the indicator. statusBlock: the status block's name ("" for the real one).
    // cpuUsage: processor use of an image name in hundredths of a percent (GetProcessCpuUsage when empty).
    CIndexIndicator(IServiceControl* service, QString statusBlock = QString(),
                    std::function<int(const QString&)> cpuUsage = {});

    // One tick; true when the image changed (the caller then shows image()).
    bool tick();
    // The image shown: idle from the start until a tick changes it.
    Image image() const { return m_image; }

private:
    bool measureIdle();

    IServiceControl* m_service;
    QString m_statusBlock;
    std::function<int(const QString&)> m_cpuUsage;
    bool m_lastIdle = true;     // the idle state last shown
    bool m_serviceSeen = true;  // the stop image has not been shown since the service was last seen running
    Image m_image = Image::Idle;
};
