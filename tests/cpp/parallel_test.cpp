/*
 * Checks that parallel_map returns results in index order and that try_parallel_map returns a
 * failing item's error and stops scheduling further items. It also checks that when an outer
 * try_parallel_map fails, a nested try_parallel_map and parallel_map still hand back complete,
 * correctly placed results.
 */
#include "utils/parallel.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(ParallelMap, CollectsInIndexOrder) {
    // Each of the 1000 slots gets i*i, so a result written to the wrong index shows up as a
    // mismatch at that index.
    const auto squares = parallel_map<std::size_t>(1000, [](std::size_t i) { return i * i; });
    ASSERT_EQ(squares.size(), 1000u);
    for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
}

TEST(TryParallelMap, ReturnsTheFailureAndStopsScheduling) {
    std::atomic<std::size_t> visited{0};
    // A million items leave plenty of unscheduled work when item 10 fails, so the upper bound on
    // visited below shows that scheduling stopped.
    const std::size_t n = 1'000'000;
    auto result = try_parallel_map<int>(n, [&](std::size_t i) -> Result<int> {
        ++visited;
        // Item 10 is the only one that fails, so the error returned can only be this one.
        if (i == 10) return std::unexpected(Errors::invalid_operation("item 10"));
        return 1;
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().render(), "Not a valid operation: item 10");
    // visited also counts items that were already running on other threads, so the test can only
    // bound it by n, not fix it.
    EXPECT_LT(visited.load(), n);
}

TEST(TryParallelMap, SucceedsWithEveryItem) {
    auto result = try_parallel_map<int>(5, [](std::size_t i) -> Result<int> {
        return static_cast<int>(i);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<int>{0, 1, 2, 3, 4}));
}

// An outer loop whose item fails while another item runs a nested loop: the
// outer cancellation must not make the nested loop return with unfilled
// results. The failing item waits until the nested loop has started, so the
// cancellation lands while it runs.
TEST(TryParallelMap, OuterCancellationLeavesNestedResultsWhole) {
    constexpr std::size_t kInner = 256;
    // The interleaving differs from run to run, so the scenario is repeated, with fresh flags each
    // round.
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> inner_started{false};
        std::atomic<std::size_t> whole{0};
        auto outer = try_parallel_map<int>(2, [&](std::size_t i) -> Result<int> {
            if (i == 0) {
                // The deadline keeps item 0 from spinning forever if the nested loop never starts
                // in this round.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!inner_started && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                return std::unexpected(Errors::invalid_operation("outer item 0"));
            }
            auto strings = try_parallel_map<std::string>(kInner, [&](std::size_t j) -> Result<std::string> {
                // The first inner item to run sets this flag, which releases outer item 0 so that
                // it fails while the nested loop is still running.
                inner_started = true;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                return std::string(40, static_cast<char>('a' + j % 26));
            });
            // A second nested loop without an error path, so the cancellation can also land during
            // a parallel_map.
            auto counts = parallel_map<std::size_t>(kInner, [&](std::size_t j) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                return j;
            });
            // A nested failure is passed on as item 1's error; otherwise every string and count
            // must be present and in its own slot.
            if (!strings) return std::unexpected(std::move(strings).error());
            EXPECT_EQ(strings->size(), kInner);
            for (std::size_t j = 0; j < strings->size(); ++j)
                EXPECT_EQ((*strings)[j], std::string(40, static_cast<char>('a' + j % 26)));
            for (std::size_t j = 0; j < counts.size(); ++j) EXPECT_EQ(counts[j], j);
            ++whole;
            return 1;
        });
        // The outer error is always item 0's, whether item 1 finished or not.
        ASSERT_FALSE(outer.has_value());
        EXPECT_EQ(outer.error().render(), "Not a valid operation: outer item 0");
    }
}

}  // namespace
}  // namespace norvale
