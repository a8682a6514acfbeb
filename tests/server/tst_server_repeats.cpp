// Messages of one kind said once, then counted at most once a minute, on a clock the test
// moves.
#include "log/repeats.h"

#include <QTest>

using tarnvale::server::RepeatedMessages;

namespace {

using Lines = std::vector<std::string>;
constexpr auto minute = std::chrono::minutes(1);

} // namespace

class TestServerRepeats : public QObject {
    Q_OBJECT
private slots:
    void saidOnceThenCounted();
    void kindsApart();
    void boundedKinds();
};

// The first said in full; those within the minute counted, and said as one line once it has
// passed, by the next of its kind or by due(); after a quiet minute, said in full again.
void TestServerRepeats::saidOnceThenCounted()
{
    RepeatedMessages repeats(minute);
    const RepeatedMessages::Clock::time_point t0{std::chrono::hours(1)};
    QCOMPARE(repeats.occurred("disk", "full 1", t0), Lines{"full 1"});
    for (int i = 2; i <= 1000; ++i)
        QCOMPARE(repeats.occurred("disk", "full " + std::to_string(i),
                                  t0 + std::chrono::milliseconds(i)),
                 Lines{});
    QCOMPARE(repeats.due(t0 + std::chrono::seconds(59)), Lines{});
    // The minute is up: the next one brings the count, itself included, with the last text.
    QCOMPARE(repeats.occurred("disk", "full 1001", t0 + minute),
             Lines{"1000 more like this: full 1001"});
    QCOMPARE(repeats.occurred("disk", "full 1002", t0 + minute + std::chrono::seconds(1)), Lines{});
    // Nothing more comes: due() says the one left once its minute is up, and only then.
    QCOMPARE(repeats.due(t0 + minute + std::chrono::seconds(30)), Lines{});
    QCOMPARE(repeats.due(t0 + 2 * minute), Lines{"1 more like this: full 1002"});
    QCOMPARE(repeats.due(t0 + 3 * minute), Lines{});
    // Quiet since: said in full again.
    QCOMPARE(repeats.occurred("disk", "full again", t0 + 4 * minute), Lines{"full again"});
}

void TestServerRepeats::kindsApart()
{
    RepeatedMessages repeats(minute);
    const RepeatedMessages::Clock::time_point t0{};
    QCOMPARE(repeats.occurred("disk", "full", t0), Lines{"full"});
    QCOMPARE(repeats.occurred("locked", "locked", t0), Lines{"locked"});
    QCOMPARE(repeats.occurred("disk", "full", t0), Lines{});
    const Lines due = repeats.due(t0 + minute);
    QCOMPARE(due, Lines{"1 more like this: full"});
}

// Kinds beyond the bound count together, so that a message holding something that varies
// cannot grow the table or flood the log.
void TestServerRepeats::boundedKinds()
{
    RepeatedMessages repeats(minute);
    const RepeatedMessages::Clock::time_point t0{};
    int said = 0;
    for (std::size_t i = 0; i < 10 * RepeatedMessages::maxKinds; ++i)
        said += int(repeats.occurred("kind " + std::to_string(i), "message", t0).size());
    QCOMPARE(said, int(RepeatedMessages::maxKinds) + 1);
    const Lines due = repeats.due(t0 + minute);
    QCOMPARE(due.size(), std::size_t(1));
    QCOMPARE(due.front(), std::string("575 more like this: message"));
}

QTEST_GUILESS_MAIN(TestServerRepeats)
#include "tst_server_repeats.moc"
