// The body of KRIHelper's main, apart from the program's set-up (application object, log, config.db), so that
// tests run it on a manager of their own.
#pragma once

class CIndexMgr;

// Launches the manager and waits, inside a Qt event loop of the calling thread (where the log's commit timer
// runs), until its enumeration has ended (or its thread has ended); then ends the run (CIndexMgr::finishRun: the
// queues drained, every database committed, the trimmer ended, the manager's loop quit and its thread waited for).
// A manager thread that cannot start is logged ("NetDrive index manager cannot start.") and nothing is waited for.
// Returns the program's exit code, always 0. Main thread.
int runNetDriveHelper(CIndexMgr& manager);
