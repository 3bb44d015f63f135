// The QApplication of a widget test: one per test program, made on first use, on the platform the environment
// names (offscreen under ctest).
#pragma once

#include <QApplication>

namespace kr::test {

inline QApplication& widgetApp() {
    static int argc = 1;
    static char name[] = "gui_widget_test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

}  // namespace kr::test
