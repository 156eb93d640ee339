// What the task process stores of its progress and compares again after a
// restart, a later version's included: the runs of ids a doubt names and a
// record's key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NDQueueProgress.h"
#include "NUVTask.h"

namespace {

using NUV::CIdRuns;

CIdRuns RunsOf(const std::vector<unsigned long>& ids)
{
    CIdRuns runs;
    for (const unsigned long id : ids)
        runs.Add(id);
    return runs;
}

// Ids in any order make the same runs; more runs than asked for are joined
// across their smallest gaps, the ids between then count as held; what is
// written reads back as it was, and a text it did not write is refused.
TEST(QueueProgressTest, RunsOfIdsAsADoubtWritesThem)
{
    struct Row {
        const char* what;
        std::vector<unsigned long> ids;
        size_t most;
        const char* text;
    };
    const Row rows[] = {
        {"none", {}, 4, "-"},
        {"joined as they come", {5, 3, 4, 9, 1, 2}, 4, "1-5,9-9"},
        {"the smallest gap closed", {1, 4, 20, 22, 40}, 3, "1-4,20-22,40-40"},
        {"of equal gaps the first", {1, 3, 5, 7}, 2, "1-5,7-7"},
        {"one run at most", {1, 10, 100}, 1, "1-100"},
        {"the highest ids", {4294967293UL, 4294967294UL}, 4, "4294967293-4294967294"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string text = RunsOf(row.ids).Text(row.most);
        EXPECT_EQ(text, row.text);
        CIdRuns read;
        ASSERT_TRUE(read.Read(text));
        EXPECT_EQ(read.Text(row.most), text);
        for (const unsigned long id : row.ids)
            EXPECT_TRUE(read.Holds(id)) << id;
    }
    EXPECT_TRUE(RunsOf({1, 4, 20, 22, 40}).Holds(4));
    EXPECT_FALSE(RunsOf({1, 4, 20, 22, 40}).Holds(5));
    for (const char* bad : {"", "1", "5-3", "1-2,x-4", "1-2;3-4", "-1-2", "01-2"}) {
        CIdRuns read = RunsOf({7});
        EXPECT_FALSE(read.Read(bad)) << bad;
        EXPECT_FALSE(read.Holds(7)) << bad;
    }
}

// A key is stored below the host entries and compared by every later
// version: its value for a given record never changes. A record is told by
// its producer's time, its entry only where it has no time; its type and
// data, which an administrator may correct, do not count.
TEST(QueueProgressTest, ARecordsKeyStaysAsStored)
{
    const std::string stamp = "Mon, 01 Jun 2026 12:00:00 +0000";
    EXPECT_EQ(NUV::RecordKey(stamp, "uuid-1"), "1fb72d215f8025d4");
    EXPECT_EQ(NUV::RecordKey(stamp, "uuid-2"), NUV::RecordKey(stamp, "uuid-1"));
    EXPECT_NE(NUV::RecordKey(stamp, ""), NUV::RecordKey("Mon, 01 Jun 2026 12:00:01 +0000", ""));
    EXPECT_NE(NUV::RecordKey("", "uuid-1"), NUV::RecordKey("", "uuid-2"));
    // A time is never taken for an entry of the same text.
    EXPECT_NE(NUV::RecordKey("uuid-1", ""), NUV::RecordKey("", "uuid-1"));
    EXPECT_EQ(NUV::RecordKey("", ""), "");
}

} // namespace
