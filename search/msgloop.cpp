/*
 * Relay object between search threads, the search manager and the window.
 */
#include "search/msgloop.h"

CMsgLoop::CMsgLoop(QObject* window, ISearchCallBack* callback)
    : QObject(window), m_window(window), m_callback(callback) {}
