// How fast a large mod list reaches the screen, what it costs in memory, and how fast it is
// sorted by each column.
//
//   bench_modlist [entries]        run every measurement, each in a process of its own
//
// The last line gives the ratios and says whether the targets hold.
//
// (a) floor: one memchr pass over the body for ";"  (median of 7)
// (b) naive: one QTreeWidgetItem per row, three strings each
// (c) tarnvale: the main window's reply handler, then the list painted once  (median of 7)
// (d) sort floor: each column's fields cut out of the body and put in order by a plain
//     std::sort of their bytes  (median of 3 per column)
// (e) sort: a click on each column's heading in the main window, until the rows are in that
//     column's order, and the longest the window's thread was kept from its events meanwhile
//     (median of 3 per column)
#include "catalogue/mainwindow.h"
#include "catalogue/modsmodel.h"
#include "platform/platform.h"
#include "protocol/text.h"
#include "ui/application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

namespace {

// Current and peak resident memory in KiB, from the kernel's accounting of this process.
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Starts the peak over from the present, so that making the list is not counted.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Entries of realistic lengths: about 60 bytes each.
QByteArray makeList(int entries)
{
    static const char *const maps[] = {"Blood Gulch",  "Sidewinder",    "Hang 'Em High",
                                       "Derelict",     "Danger Canyon", "Infinity",
                                       "Death Island", "Ice Fields"};
    QByteArray body;
    body.reserve(qsizetype(entries) * 64);
    for (int i = 0; i < entries; ++i) {
        if (i)
            body += ';';
        body += "Warthog Jump Pack " + QByteArray::number(i) + '|';
        body += "Author" + QByteArray::number(i % 5000) + '|';
        body += maps[i % 8];
        body += "|warthogjump" + QByteArray::number(i) + ".zip";
    }
    return body;
}

// Opens nothing and asks nothing: the benchmark runs unattended. Its files (the settings, the
// kept list) go to a folder of its own that goes at the end.
struct QuietPlatform : tarnvale::platform::Browser,
                       tarnvale::platform::Dialogs,
                       tarnvale::platform::Sound,
                       tarnvale::platform::Machine {
    void openUrl(const QString &, std::function<void()>) override {}
    void message(QWidget *, const QString &) override {}
    bool question(QWidget *, const QString &, const QString &) override { return false; }
    int choose(QWidget *, const QString &, const QString &, const QStringList &buttons) override
    {
        return int(buttons.size() - 1);
    }
    void unopened(QWidget *, const QString &) override {}
    void beep() override {}
    QString address() override { return QStringLiteral("127.0.0.1"); }
    QString appFolder() override { return folder.path(); }
    QTemporaryDir folder;
};

constexpr int repeats = 7;

double median(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double run(const QString &mode, const QByteArray &body)
{
    QElapsedTimer timer;
    if (mode == QLatin1String("floor")) {
        QList<double> samples;
        for (int r = 0; r < repeats; ++r) {
            timer.start();
            qsizetype count = 0;
            const char *p = body.constData();
            const char *end = p + body.size();
            while (const void *hit = std::memchr(p, ';', size_t(end - p))) {
                p = static_cast<const char *>(hit) + 1;
                ++count;
            }
            samples.append(timer.nsecsElapsed() / 1e6);
            if (count != body.count(';'))
                return -1;
        }
        return median(samples);
    }
    if (mode == QLatin1String("naive")) {
        QTreeWidget tree;
        tree.setColumnCount(3);
        tree.setUniformRowHeights(true);
        tree.resize(414, 201);
        tree.show();
        timer.start();
        const QString text = QString::fromUtf8(body);
        QList<QTreeWidgetItem *> items;
        for (const QString &entry : text.split(u';')) {
            const QStringList fields = entry.split(u'|');
            items.append(new QTreeWidgetItem(
                QStringList{fields.value(0), fields.value(1), fields.value(2)}));
        }
        tree.addTopLevelItems(items);
        tree.viewport()->repaint();
        return timer.nsecsElapsed() / 1e6;
    }
    QuietPlatform quiet;
    tarnvale::platform::install(&quiet, &quiet, &quiet, &quiet);
    // Goes before `quiet`, whose folder it may write into.
    const std::unique_ptr<tarnvale::main> window(tarnvale::instance::main());
    tarnvale::platform::HttpReply reply;
    reply.url = QStringLiteral("http://127.0.0.1:8642/tarnvale/pcmods2.txt");
    reply.status = 200;
    reply.body = body;
    reply.bodySize = body.size();
    QList<double> samples;
    for (int r = 0; r < repeats; ++r) {
        timer.start();
        window->socket_PageReceived(reply);
        window->mods->viewport()->repaint();
        samples.append(timer.nsecsElapsed() / 1e6);
        if (window->mods->model()->rowCount() != body.count(';') + 1)
            return -1;
    }
    return median(samples);
}

constexpr int sortRepeats = 3;

// Per column, the median time of a sort, and for "sort" the longest wait of the event loop.
struct SortTimes {
    double ms[3] = {};
    double longestStallMs = 0;
};

SortTimes runSort(const QString &mode, const QByteArray &body)
{
    SortTimes out;
    if (mode == QLatin1String("sortfloor")) {
        for (int field = 1; field <= 3; ++field) {
            QList<double> samples;
            for (int r = 0; r < sortRepeats; ++r) {
                QElapsedTimer timer;
                timer.start();
                std::vector<std::string_view> fields;
                for (const std::string_view entry : tarnvale::protocol::pieces(
                         std::string_view(body.constData(), size_t(body.size())), ';'))
                    fields.push_back(tarnvale::protocol::nthField(entry, '|', field));
                std::vector<qint32> order(fields.size());
                std::iota(order.begin(), order.end(), 0);
                std::sort(order.begin(), order.end(), [&](qint32 a, qint32 b) {
                    const int c = fields[size_t(a)].compare(fields[size_t(b)]);
                    return c != 0 ? c < 0 : a < b;
                });
                samples.append(timer.nsecsElapsed() / 1e6);
            }
            out.ms[field - 1] = median(samples);
        }
        return out;
    }
    QuietPlatform quiet;
    tarnvale::platform::install(&quiet, &quiet, &quiet, &quiet);
    const std::unique_ptr<tarnvale::main> window(tarnvale::instance::main());
    tarnvale::platform::HttpReply reply;
    reply.url = QStringLiteral("http://127.0.0.1:8642/tarnvale/pcmods2.txt");
    reply.status = 200;
    reply.body = body;
    reply.bodySize = body.size();
    window->socket_PageReceived(reply);
    auto *model = qobject_cast<tarnvale::ModsModel *>(window->mods->model());
    // The event loop's longest wait: a timer that should fire every 5 ms.
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = qMax(longest, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.start();
    });
    for (int column = 0; column < 3; ++column) {
        QList<double> samples;
        for (int r = 0; r < sortRepeats; ++r) {
            // From the catalogue's order each time, so that every sort does the whole work.
            window->mods->header()->setSortIndicator(-1, Qt::AscendingOrder);
            QElapsedTimer timer;
            timer.start();
            sinceTick.start();
            ticks.start(5);
            window->mods->header()->setSortIndicator(column, Qt::AscendingOrder);
            while (model->isSorting())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            window->mods->viewport()->repaint();
            samples.append(timer.nsecsElapsed() / 1e6);
            ticks.stop();
            out.longestStallMs = qMax(out.longestStallMs, longest);
            longest = 0;
            if (model->sortColumn() != column || model->entryAt(0) < 0)
                return {};
        }
        out.ms[column] = median(samples);
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    tarnvale::Application app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--mode")) {
        const int entries = args.value(3, QStringLiteral("1000000")).toInt();
        QByteArray body = makeList(entries);
        if (args[2].startsWith(QLatin1String("sort"))) {
            const SortTimes t = runSort(args[2], body);
            std::printf("%s %.1f %.1f %.1f %.1f\n", qPrintable(args[2]), t.ms[0], t.ms[1], t.ms[2],
                        t.longestStallMs);
            return 0;
        }
        const long before = statusKiB("VmRSS:");
        resetPeak();
        const double ms = run(args[2], body);
        std::printf("%s %.1f %ld %ld %lld\n", qPrintable(args[2]), ms, before, statusKiB("VmHWM:"),
                    static_cast<long long>(body.size()));
        return 0;
    }

    const QString entries = args.value(1, QStringLiteral("1000000"));
    std::printf("%-9s %10s %14s %16s\n", "fill", "time ms", "peak RSS MiB", "growth / body");
    double floorMs = 0, naiveMs = 0, ownMs = 0, ownGrowth = 0;
    for (const QString &mode :
         {QStringLiteral("floor"), QStringLiteral("naive"), QStringLiteral("tarnvale")}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--mode"), mode, entries});
        child.waitForFinished(-1);
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        if (f.size() != 5) {
            std::printf("%s failed\n", qPrintable(mode));
            return 1;
        }
        const double ms = f[1].toDouble();
        const double before = f[2].toDouble() * 1024, peak = f[3].toDouble() * 1024;
        const double bodyBytes = f[4].toDouble();
        // Growth: memory the fill itself took, on top of the body that the reply brought.
        const double growth = (peak - before + bodyBytes) / bodyBytes;
        std::printf("%-9s %10.1f %14.1f %16.2f\n", qPrintable(mode), ms, peak / 1048576.0, growth);
        if (mode == QLatin1String("tarnvale"))
            ownGrowth = growth;
        (mode == QLatin1String("floor")   ? floorMs
         : mode == QLatin1String("naive") ? naiveMs
                                          : ownMs) = ms;
    }

    // The sorts: per column, the plain sort of the bytes beside the program's.
    SortTimes sorts[2];
    for (int i = 0; i < 2; ++i) {
        const QString mode = i == 0 ? QStringLiteral("sortfloor") : QStringLiteral("sort");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--mode"), mode, entries});
        child.waitForFinished(-1);
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        if (f.size() != 5 || f[1].toDouble() <= 0) {
            std::printf("%s failed\n", qPrintable(mode));
            return 1;
        }
        for (int c = 0; c < 3; ++c)
            sorts[i].ms[c] = f[1 + c].toDouble();
        sorts[i].longestStallMs = f[4].toDouble();
    }
    std::printf("\n%-9s %14s %14s %8s\n", "sort by", "std::sort ms", "tarnvale ms", "ratio");
    double worstSort = 0;
    const char *const names[] = {"Mod Name", "Author", "Map"};
    for (int c = 0; c < 3; ++c) {
        const double ratio = sorts[1].ms[c] / sorts[0].ms[c];
        worstSort = qMax(worstSort, ratio);
        std::printf("%-9s %14.1f %14.1f %7.2fx\n", names[c], sorts[0].ms[c], sorts[1].ms[c], ratio);
    }
    // Above ModsModel::inlineSortLimit entries the sort runs off the window's thread (with the
    // busy wheel); the window's thread must then stay free for its events.
    const bool offThread = entries.toLongLong() > tarnvale::ModsModel::inlineSortLimit;
    double slowestSort = 0;
    for (const double ms : sorts[1].ms)
        slowestSort = qMax(slowestSort, ms);
    const bool responsive = offThread ? sorts[1].longestStallMs < 1000 : slowestSort < 1000;
    std::printf("sorted %s; the window's thread was kept from its events for %.0f ms at most\n",
                offThread ? "off the window's thread" : "on the window's thread",
                sorts[1].longestStallMs);

    // The last line: the ratios and whether the targets hold (at most twice the floor, at least
    // twenty times faster than the naive fill, memory under twice the body; sorting at most
    // four times a plain sort of the bytes, and the window responsive throughout).
    const bool holds = ownMs <= 2 * floorMs && naiveMs >= 20 * ownMs && ownGrowth < 2 &&
                       worstSort <= 4 && responsive;
    std::printf("tarnvale / floor: %.2fx (target <= 2)   naive / tarnvale: %.1fx (>= 20)   "
                "growth / body: %.2f (< 2)   sort / std::sort: %.2fx at worst (<= 4)   "
                "longest wait: %.0f ms (< 1000): %s\n",
                ownMs / floorMs, naiveMs / ownMs, ownGrowth, worstSort, sorts[1].longestStallMs,
                holds ? "holds" : "does not hold");
    return 0;
}
