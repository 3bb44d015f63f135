/*
 * Splits a loop into contiguous shares over a team of threads; the caller runs share 0 itself,
 * then joins the others.
 */
#include "service/teamloop.h"

#include <algorithm>
#include <thread>
#include <vector>

void runStaticTeam(int count, int teamSize, const std::function<void(int)>& body) {
    if (count <= 0) return;
    const int team = std::max(1, std::min(teamSize, count));
    auto share = [&](int t) {
        // 64-bit products keep t * count from overflowing; count 10 and team 3 give [0,3), [3,6),
        // [6,10).
        for (int i = int(std::int64_t(t) * count / team); i < int(std::int64_t(t + 1) * count / team); ++i) body(i);
    };
    std::vector<std::thread> members;
    members.reserve(size_t(team - 1));
    for (int t = 1; t < team; ++t) members.emplace_back(share, t);
    share(0);
    for (auto& m : members) m.join();
}
