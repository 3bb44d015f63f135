// Weight-bounded task queue whose worker runs the callbacks on a team of threads: the indexer's text extraction
// (in-process and by helper programs). Every team thread takes the next task as soon as its own is done, so at most
// one callback runs per team thread and a long task holds only the thread running it. Callbacks therefore run
// concurrently and in no defined order. The team threads are created with the worker (idle priority, like it) and
// end with it; a stop lets each finish the callback in progress, finish lets them drain the queue.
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
    // Every team thread runs the single worker's loop (CWorkQueue::run) on the shared queue until stop, or finish
    // with the queue empty.
    void run() override;
    bool requeueMustWait() const override;

private:
    int m_teamSize = 0;
};
