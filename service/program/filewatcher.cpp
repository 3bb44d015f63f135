/*
 * Creates the platform watcher with its owner and deletes it with the owner; impl() only lends it.
 */
#include "service/program/filewatcher.h"

#include "service/program/filewatcherwin32.h"

namespace FW {

CFileWatcher::CFileWatcher() : m_impl(new CFileWatcherWin32) {}

CFileWatcher::~CFileWatcher() { delete m_impl; }

IFileWatcherImpl* CFileWatcher::impl() const { return m_impl; }

}  // namespace FW
