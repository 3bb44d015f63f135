// The static team loop of the enumerations: iterations shared out over a team of threads in contiguous runs.
#pragma once

#include <functional>

// Runs body(i) for every i in [0, count) on a team of `teamSize` threads, the calling thread being one of them;
// team thread t takes the iterations [t * count / n, (t + 1) * count / n) in order, n being the team's size
// (at most `count`, at least 1). Returns when every iteration has run. `body` must not throw.
void runStaticTeam(int count, int teamSize, const std::function<void(int)>& body);
