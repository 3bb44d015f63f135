// Weight-bounded task queue whose worker runs the callbacks on a team of threads: the indexer's in-process text
// extraction. Each fork of the team takes at most one task per team thread; the worker forks again while tasks
// remain. Callbacks therefore run concurrently and in no defined order. The team threads are created with the
// worker (idle priority, like it) and end with it.
#pragma once

#include "service/workqueue.h"

class CParallelWorkQueue : public CWorkQueue {
public:
    CParallelWorkQueue() = default;
    // Stops and joins the worker before the queue goes away (the worker runs this class's loop).
    ~CParallelWorkQueue() override;

    // As CWorkQueue::push; the re-queue bound of respectLimit false is 2 x limit by weight.

    // Team size of the forks, the worker included: 0 (the default) uses defaultTeamSize(). Before start().
    void setTeamSize(int threads) { m_teamSize = threads; }

    // The process's default team size (also used for the indexer's other parallel work): what setDefaultTeamSize() stored, else (processors / 2) + 1 when
    // there are more than two processors, else the number of processors. Thread-safe.
    static int defaultTeamSize();
    static void setDefaultTeamSize(int threads);
    // The team size for a number of processors: (processors / 2) + 1 when there are more than two, else all of them.
    static int teamSizeFor(int processors);

protected:
    void run() override;
    bool requeueMustWait() const override;

private:
    // What each team thread runs once per fork: pop one task, release producers, run the callback, re-queue a
    // refused task.
    void teamBody();

    int m_teamSize = 0;
};
