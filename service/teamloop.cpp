#include "service/teamloop.h"

#include "service/parallelworkqueue.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <omp.h>

void runStaticTeam(int count, int teamSize, const std::function<void(int)>& body) {
    if (count <= 0) return;
    const int team = std::max(1, std::min(teamSize, count));
    auto share = [&](int t) {
        for (int i = int(std::int64_t(t) * count / team); i < int(std::int64_t(t + 1) * count / team); ++i) body(i);
    };
    std::vector<std::thread> members;
    members.reserve(size_t(team - 1));
    for (int t = 1; t < team; ++t) members.emplace_back(share, t);
    share(0);
    for (auto& m : members) m.join();
}

int processTeamSizeFor(int processors) { return processors > 2 ? processors / 2 + 1 : 0; }

void applyProcessTeamSize(int processors) {
    const int team = processTeamSizeFor(processors);
    if (team == 0) return;
    omp_set_dynamic(1);
    omp_set_num_threads(team);
    CParallelWorkQueue::setDefaultTeamSize(team);
}
