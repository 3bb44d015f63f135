// The static team loop of the enumerations: iterations shared out over a team of threads in contiguous runs; and
// the process's team size, which the index managers of KRService and KRIHelper set for the processor count.
#pragma once

#include <functional>

// Runs body(i) for every i in [0, count) on a team of `teamSize` threads, the calling thread being one of them;
// team thread t takes the iterations [t * count / n, (t + 1) * count / n) in order, n being the team's size
// (at most `count`, at least 1). Returns when every iteration has run. `body` must not throw.
void runStaticTeam(int count, int teamSize, const std::function<void(int)>& body);

// The process's team size for `processors`: processors / 2 + 1 when there are more than two, else 0 (the defaults
// stay).
int processTeamSizeFor(int processors);
// Applies processTeamSizeFor(processors) to OpenMP (dynamic team sizes allowed; the size of every team) and to the
// pipeline's thread teams (CParallelWorkQueue::setDefaultTeamSize). With two processors or fewer nothing changes.
void applyProcessTeamSize(int processors);
