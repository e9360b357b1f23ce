// What the kernel's figures leave the process: every rule of what counts as
// given back, on figures made here.

#include "memory_headroom.h"
#include "support/level_figures.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;

LevelFigures with_cache(LevelFigures l, PageCacheFigures cache) {
    l.has_stat = true;
    l.cache = cache;
    return l;
}

struct GivenBackCase {
    const char* name;
    LevelFigures level;
    int64_t lag;
    int64_t given_back;
};

std::ostream& operator<<(std::ostream& out, const GivenBackCase& c) {
    return out << c.name;
}

class GivenBack : public ::testing::TestWithParam<GivenBackCase> {};

TEST_P(GivenBack, IsWhatTheKernelReclaimsBeforeItKills) {
    const GivenBackCase& c = GetParam();
    CountingRules rules;
    rules.lag = c.lag;
    EXPECT_EQ(given_back(c.level, rules), c.given_back);
}

LevelFigures protected_by_a_child() {
    LevelFigures l =
        with_cache(limited_level(24 * mib, 20 * mib), {16 * mib, 16 * mib, 0, 0, 0, 0});
    l.protected_by_children = 14 * mib;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, GivenBack,
    ::testing::Values(
        // Both lists: reclaim ages the active list onto the inactive one.
        GivenBackCase{
            "EveryFilePage",
            with_cache(limited_level(16 * mib, 12 * mib), {3 * mib, 2 * mib, mib, 0, 0, 0}), 0,
            3 * mib},
        // Dirty and under writeback: reclaim writes them back and waits.
        GivenBackCase{"DirtyAndWritebackToo",
                      with_cache(limited_level(16 * mib, 14 * mib),
                                 {12 * mib, 12 * mib, 0, 11 * mib, mib, 0}),
                      0, 12 * mib},
        // Mapped pages are faulted back in by whoever maps them; the
        // program's own code among them.
        GivenBackCase{"NotTheMappedOnes",
                      with_cache(limited_level(17 * mib, 16 * mib),
                                 {14 * mib, 4 * mib, 10 * mib, 0, 0, 13 * mib}),
                      0, mib},
        GivenBackCase{"NotWhatAChildProtects", protected_by_a_child(), 0, 2 * mib},
        GivenBackCase{"LessTheLag",
                      with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 0}),
                      512 * kib, 2 * mib - 512 * kib},
        GivenBackCase{"NothingBelowTheLag",
                      with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 0}),
                      4 * mib, 0},
        // The lists count no more than the file pages (a lagging or false
        // file), nor those more than the usage.
        GivenBackCase{"NoMoreThanTheFilePages",
                      with_cache(limited_level(8 * mib, 8 * mib), {mib, 4 * mib, 4 * mib, 0, 0, 0}),
                      0, mib},
        GivenBackCase{"NoMoreThanTheUsage",
                      with_cache(limited_level(8 * mib, 2 * mib),
                                 {figure_max, figure_max, figure_max, 0, 0, 0}),
                      0, 2 * mib},
        // Shared memory is file pages on neither list: swap-backed, it is
        // not dropped.
        GivenBackCase{"NotSharedMemory",
                      with_cache(limited_level(8 * mib, 6 * mib), {5 * mib, mib, 0, 0, 0, 0}), 0,
                      mib},
        GivenBackCase{"NothingWithoutStatistics", limited_level(8 * mib, 6 * mib), 0, 0}),
    [](const ::testing::TestParamInfo<GivenBackCase>& info) {
        return std::string(info.param.name);
    });

TEST(ChargedAhead, IsTheUsageTheStatisticsDoNotShow) {
    const KernelTraits kernel = kernel_traits({6, 1}, 15, 4096);
    const CountingRules rules = counting_rules(kernel);
    EXPECT_EQ(rules.batch_bytes, 64 * 4096);
    LevelFigures l = with_cache(limited_level(4 * mib, 3 * mib), {512 * kib, 0, 0, 0, 0, 0});
    l.anon = 256 * kib;
    l.has_kernel = true;
    l.kernel = mib;
    EXPECT_EQ(charged_ahead(l, rules), 3 * mib - 512 * kib - 256 * kib - mib);
    // Never counted as given back.
    EXPECT_EQ(given_back(l, rules), 0);
    // No more than every CPU's batch; nothing where the kernel's own share
    // is not shown.
    l.usage = 64 * mib;
    EXPECT_EQ(charged_ahead(l, rules), 15 * 64 * 4096);
    l.has_kernel = false;
    EXPECT_EQ(charged_ahead(l, rules), 0);
}

// The statistics lag behind the usage by what the CPUs have not yet
// folded in, a batch a CPU at most. From 5.13 every CPU's changes are
// folded in at once, at a flush; before, each CPU's on its own.
TEST(StatisticsLag, FollowsTheKernelVersion) {
    struct Case {
        int major;
        int minor;
        bool flushes_whole;
        int64_t lag;
    };
    constexpr int64_t batch32 = int64_t{32} * 8 * 4096;  // 8 CPUs, 4 KiB pages
    constexpr int64_t batch64 = int64_t{64} * 8 * 4096;
    const Case cases[] = {
        {5, 10, false, batch32},
        {5, 15, true, batch32},
        {6, 1, true, batch64},
    };
    for (const Case& c : cases) {
        const KernelTraits kernel = kernel_traits({c.major, c.minor}, 8, 4096);
        EXPECT_EQ(kernel.flushes_whole, c.flushes_whole) << c.major << "." << c.minor;
        EXPECT_EQ(counting_rules(kernel).changes_show_flushes, c.flushes_whole);
        EXPECT_EQ(statistics_lag(kernel), c.lag) << c.major << "." << c.minor;
    }
    // 64 KiB pages: the batch is in pages.
    EXPECT_EQ(statistics_lag(kernel_traits({6, 1}, 2, 65536)), int64_t{64} * 2 * 65536);
}

TEST(LevelAvailable, IsTheLeastLimitLessTheUsage) {
    LevelFigures l = limited_level(8 * mib, 2 * mib);
    EXPECT_EQ(level_available(l, mib), 7 * mib);
    l.high = 6 * mib;  // memory.high holds charges back: a limit too
    EXPECT_EQ(level_available(l, 0), 4 * mib);
    l.memory_and_swap_limit = 5 * mib;  // memory and swap together
    l.memory_and_swap_usage = 4 * mib;
    EXPECT_EQ(level_available(l, 0), mib);
}

TEST(HostAvailable, KeepsTheFloorOnlyFromTheHostsOwnFigures) {
    EXPECT_EQ(host_floor_bytes(4 * kib * mib), 128 * mib);
    EXPECT_EQ(host_floor_bytes(64 * kib * mib), kib * mib);
    const HostFigures host{4 * kib * mib, kib * mib};
    EXPECT_EQ(host_available(host, figure_max), 1024 * mib - 128 * mib);
    // A view of /proc that shows a 256 MiB container's limit as its memory.
    EXPECT_EQ(host_available({256 * mib, 128 * mib}, 256 * mib), 128 * mib);
    // A limit above the host's memory: the host's own figures.
    EXPECT_EQ(host_available(host, 64 * kib * mib), 1024 * mib - 128 * mib);
}

MemoryFigures one_level(LevelFigures l) {
    MemoryFigures figures;
    figures.hierarchies.push_back({true, false, {l}});
    return figures;
}

// Alone in its group and below, the process's own file pages that it has
// not touched since it cleared their references are given back, mapped or
// not: the kernel's reclaim unmaps and takes them. Those it touched stay
// kept, as far as the group's mapped figure holds them; with another
// process there, or the pages unknown, every mapped page stays kept.
TEST(LeastHeadroom, GivesBackTheProcesssUntouchedPagesWhereItIsAlone) {
    struct Case {
        const char* name;
        bool alone;
        std::optional<OwnFilePages> own;
        int64_t mapped;
        int64_t available;
    };
    const OwnFilePages mostly_untouched{3 * mib / 2, 5 * mib / 4};
    const Case cases[] = {
        {"with others", false, mostly_untouched, 3 * mib / 2, 3 * mib / 2},
        {"alone, pages unknown", true, std::nullopt, 3 * mib / 2, 3 * mib / 2},
        // Kept: the quarter mebibyte touched.
        {"alone", true, mostly_untouched, 3 * mib / 2, 11 * mib / 4},
        // A figure behind the pages: still what was touched, as far as the
        // figure holds it.
        {"alone, figure behind", true, mostly_untouched, mib / 2, 11 * mib / 4},
        {"alone, figure far behind", true, mostly_untouched, mib / 8, 23 * mib / 8},
        // Mostly touched: kept as mapped, less the untouched quarter.
        {"alone, mostly touched", true, OwnFilePages{3 * mib / 2, mib / 4}, 3 * mib / 2,
         7 * mib / 4},
        // The image's pages charged to another group: nothing here is mapped.
        {"alone, pages elsewhere", true, mostly_untouched, 0, 3 * mib},
    };
    for (const Case& c : cases) {
        // 6 MiB, 5 MiB of it used, 2 MiB of that page cache.
        MemoryFigures figures = one_level(
            with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, c.mapped}));
        figures.hierarchies[0].levels[0].only_this_process = c.alone;
        figures.own_file_pages = c.own;
        const auto headroom = least_headroom(figures, nullptr, nullptr, CountingRules{}, 0);
        ASSERT_TRUE(headroom) << c.name;
        EXPECT_EQ(headroom->available, c.available) << c.name;
    }
}

// The rule holds level by level: at a parent whose other children hold
// processes, their mapped pages stay kept, whatever this process left
// untouched below.
TEST(LeastHeadroom, GivesBackTheProcesssUntouchedPagesOnlyWhereItIsAloneBelow) {
    // The own group: 2 MiB of page cache, the process's, a quarter touched.
    LevelFigures own =
        with_cache(limited_level(8 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 2 * mib});
    own.only_this_process = true;
    // The parent: a sibling's mebibyte more, mapped and in use.
    LevelFigures parent =
        with_cache(limited_level(7 * mib, 6 * mib), {3 * mib, 3 * mib, 0, 0, 0, 3 * mib});
    MemoryFigures figures;
    figures.hierarchies.push_back({true, false, {own, parent}});
    figures.own_file_pages = OwnFilePages{2 * mib, 3 * mib / 2};
    const auto headroom = least_headroom(figures, nullptr, nullptr, CountingRules{}, 0);
    ASSERT_TRUE(headroom);
    // The own group gives back 1.5 MiB: 3 MiB + 1.5 MiB left. The parent
    // gives back nothing: its 1 MiB left binds.
    EXPECT_EQ(headroom->given_back[0][0], 3 * mib / 2);
    EXPECT_EQ(headroom->given_back[0][1], 0);
    EXPECT_EQ(headroom->available, mib);
    EXPECT_EQ(headroom->bound_level, 1);
}

// A quick reading has no statistics: it counts what the last full reading
// gave back, less what the kernel has taken back since, which shows as a
// usage that grew by less than the process charged, or fell.
TEST(LeastHeadroom, CarriesWhatWasGivenBackLessWhatTheKernelTook) {
    const CountingRules rules;
    const MemoryFigures full =
        one_level(with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 0}));
    const auto first = least_headroom(full, nullptr, nullptr, rules, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->available, 3 * mib);
    EXPECT_FALSE(first->leans_on_earlier_statistics);
    struct Case {
        int64_t usage;
        int64_t charged_since;
        int64_t available;
    };
    const Case cases[] = {
        {5 * mib + 512 * kib, 512 * kib, 2 * mib + 512 * kib},  // all charged, nothing taken
        {5 * mib, 512 * kib, 3 * mib - 512 * kib},              // the kernel took what was charged
        {4 * mib, 0, 2 * mib + mib},                            // a mebibyte freed by reclaim
        {3 * mib, 0, 3 * mib},                                  // all of it, and more
    };
    for (const Case& c : cases) {
        const auto quick = least_headroom(one_level(limited_level(6 * mib, c.usage)), &full,
                                          &*first, rules, c.charged_since);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->available, c.available) << c.usage << " after " << c.charged_since;
    }
    const auto quick =
        least_headroom(one_level(limited_level(6 * mib, 5 * mib)), &full, &*first, rules, 0);
    EXPECT_TRUE(quick->leans_on_earlier_statistics);
}

TEST(LeastHeadroom, TakesTheLeastOfEveryLevelAndTheHost) {
    MemoryFigures figures;
    LevelFigures unlimited;
    figures.hierarchies.push_back(
        {true,
         false,
         {unlimited, limited_level(64 * mib, 60 * mib), limited_level(8 * mib, 2 * mib)}});
    figures.host = HostFigures{16 * kib * mib, 8 * kib * mib};
    auto headroom = least_headroom(figures, nullptr, nullptr, CountingRules{}, 0);
    ASSERT_TRUE(headroom);
    EXPECT_EQ(headroom->available, 4 * mib);
    EXPECT_EQ(headroom->smallest_limit, 8 * mib);
    EXPECT_FALSE(headroom->host_bound);

    // Where the host bound, a /proc/meminfo that cannot be read now leaves
    // nothing known; where a group bound, the groups' figures stand.
    figures.host = HostFigures{16 * kib * mib, 130 * mib};
    const auto host_bound = least_headroom(figures, nullptr, nullptr, CountingRules{}, 0);
    ASSERT_TRUE(host_bound);
    EXPECT_TRUE(host_bound->host_bound);
    figures.host.reset();
    figures.host_read = true;
    EXPECT_EQ(least_headroom(figures, &figures, &*host_bound, CountingRules{}, 0), std::nullopt);
    // A quick reading does not read it: a limit set since shows all the same.
    figures.host_read = false;
    EXPECT_EQ(least_headroom(figures, &figures, &*host_bound, CountingRules{}, 0)->available,
              4 * mib);
    figures.host_read = true;
    EXPECT_EQ(least_headroom(figures, &figures, &*headroom, CountingRules{}, 0)->available,
              4 * mib);

    // Nothing limited and no host figure: nothing is known.
    MemoryFigures nothing;
    nothing.hierarchies.push_back({true, false, {unlimited}});
    EXPECT_EQ(least_headroom(nothing, nullptr, nullptr, CountingRules{}, 0), std::nullopt);
}

// A reading of a level after another. The first counted 2 MiB of page
// cache less 1 MiB of lag; 512 KiB were charged since, and the usage did
// not grow: the kernel took 512 KiB back.
struct LaterReadingCase {
    const char* name;
    bool has_stat;
    bool flushed_since;  // the statistics text changed
    int64_t cache_now;
    bool changes_show_flushes;
    int64_t available;
};

std::ostream& operator<<(std::ostream& out, const LaterReadingCase& c) {
    return out << c.name;
}

class LeastHeadroomLater : public ::testing::TestWithParam<LaterReadingCase> {};

TEST_P(LeastHeadroomLater, CountsWhatTheKernelHasNotTakenSince) {
    const LaterReadingCase& c = GetParam();
    CountingRules rules;
    rules.lag = mib;
    rules.changes_show_flushes = c.changes_show_flushes;
    MemoryFigures before =
        one_level(with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 0}));
    before.hierarchies[0].levels[0].stat_digest = 1;
    const auto first = least_headroom(before, nullptr, nullptr, rules, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->available, 6 * mib - 5 * mib + 2 * mib - mib);
    MemoryFigures now = one_level(c.has_stat ? with_cache(limited_level(6 * mib, 5 * mib),
                                                          {c.cache_now, c.cache_now, 0, 0, 0, 0})
                                             : limited_level(6 * mib, 5 * mib));
    now.hierarchies[0].levels[0].stat_digest = c.flushed_since ? 2 : 1;
    const auto later = least_headroom(now, &before, &*first, rules, 512 * kib);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->available, c.available);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeastHeadroomLater,
    ::testing::Values(
        // Not flushed since: no more than the first gave, less what the
        // kernel took; however long ago the first was.
        LaterReadingCase{"NotFlushedSince", true, false, 2 * mib, true, mib + 512 * kib},
        // Flushed since: what they show.
        LaterReadingCase{"FlushedSince", true, true, 1792 * kib, true, mib + 1792 * kib},
        // Before 5.13 a changed text is no flush of every CPU.
        LaterReadingCase{"ChangedWithoutWholeFlushes", true, true, 1792 * kib, false,
                         mib + 512 * kib},
        // A quick reading: what the first gave, less what the kernel took.
        LaterReadingCase{"NoStatistics", false, false, 0, true, mib + 512 * kib}),
    [](const ::testing::TestParamInfo<LaterReadingCase>& info) {
        return std::string(info.param.name);
    });

// With nothing to go by, the whole lag is taken off. Where page cache
// counts as given back, the headroom says so: there the lag can hide
// others' new page cache.
TEST(LeastHeadroom, TakesTheWholeLagOffWithNothingToGoBy) {
    CountingRules rules;
    rules.lag = 4 * mib;
    const MemoryFigures figures =
        one_level(with_cache(limited_level(6 * mib, 5 * mib), {2 * mib, 2 * mib, 0, 0, 0, 0}));
    const auto headroom = least_headroom(figures, nullptr, nullptr, rules, 0);
    EXPECT_EQ(headroom->available, mib);
    EXPECT_FALSE(headroom->counts_page_cache);
    rules.lag = mib;
    EXPECT_TRUE(least_headroom(figures, nullptr, nullptr, rules, 0)->counts_page_cache);
    const MemoryFigures no_cache = one_level(limited_level(6 * mib, 5 * mib));
    EXPECT_FALSE(least_headroom(no_cache, nullptr, nullptr, rules, 0)->counts_page_cache);
}

// Version 1 names a limit above what is mounted, against the topmost
// level's usage.
TEST(LeastHeadroom, CountsVersion1sLimitAboveWhatIsMounted) {
    LevelFigures own;
    own.has_usage = true;
    own.usage = 2 * mib;
    own.hierarchical_limit = 4 * mib;
    LevelFigures top;
    top.has_usage = true;
    top.usage = 3 * mib;
    MemoryFigures figures;
    figures.hierarchies.push_back({false, true, {own, top}});
    const auto headroom = least_headroom(figures, nullptr, nullptr, CountingRules{}, 0);
    ASSERT_TRUE(headroom);
    EXPECT_EQ(headroom->available, mib);
    EXPECT_EQ(headroom->smallest_limit, 4 * mib);
}

}  // namespace
