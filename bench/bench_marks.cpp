// Whether the marks of mods already downloaded slow the list: a large list shown and sorted
// with a download folder full of mod files, beside the same list with no download folder (the
// floor), and what the look at the folder itself costs off the window's thread.
//
//   bench_marks [entries] [files] [KiB per file] [runs]     default 100000 1000 256 3
//
// A folder of `files` files is made once, named after entries spread over the list: four in five
// hold the listed bytes (marked downloaded), one in ten other bytes of the listed size (changed:
// found by the hash), one in ten another size (changed: found by the size alone). Every entry
// lists a size and a SHA-256, as the catalogue's do. Then, each run in a process of its own:
//
// (a) floor: the main window's reply handler and one paint (median of 7), then a click on each
//     column's heading until the rows are in its order (median of 3 per column), with the
//     download folder set to one that does not exist;
// (b) marks: the same with the folder of files: each list shown starts a look at the folder on
//     the marks' thread, which runs meanwhile;
// (c) scan: the look itself (DownloadMarks, as the window uses it): the first, which hashes every
//     file of a listed size, and the next, served from the hashes kept by size and time (median
//     of 5), each with the longest the window's thread was kept from its events meanwhile (a
//     timer due every 5 ms). The files are in the page cache (written just before), as after a
//     download: the first look is bound by the hash, not the disk.
//
// The figures are medians over the runs with their spread (lowest / highest); the ratios of (b)
// to (a) are taken run by run. The last line gives the ratio of the list with marks to the floor.
#include "catalogue/mainwindow.h"
#include "catalogue/modmarks.h"
#include "catalogue/modsmodel.h"
#include "downloads/sha256.h"
#include "platform/platform.h"
#include "ui/application.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int showRepeats = 7;
constexpr int sortRepeats = 3;
constexpr int cachedRepeats = 5;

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

double median(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.isEmpty() ? 0 : samples[samples.size() / 2];
}

QByteArray hexOf(const QByteArray &bytes)
{
    tarnvale::download::Sha256 hash;
    hash.add(bytes);
    return hash.hexDigest();
}

// The list and the folder. Entry i whose file is in the folder is i * (entries / files).
struct Fixture {
    QByteArray body;
    int downloaded = 0, changed = 0;
};

Fixture makeFixture(int entries, int files, int kib, const QString &folder)
{
    static const char *const maps[] = {"Blood Gulch",  "Sidewinder",    "Hang 'Em High",
                                       "Derelict",     "Danger Canyon", "Infinity",
                                       "Death Island", "Ice Fields"};
    const int step = qMax(1, entries / qMax(1, files));
    const QByteArray otherHash = hexOf("not downloaded");
    Fixture f;
    f.body.reserve(qsizetype(entries) * 150);
    QByteArray content(qsizetype(kib) * 1024, Qt::Uninitialized);
    for (int i = 0; i < entries; ++i) {
        if (i)
            f.body += ';';
        const QByteArray file = "warthogjump" + QByteArray::number(i) + ".zip";
        f.body += "Warthog Jump Pack " + QByteArray::number(i) + '|';
        f.body += "Author" + QByteArray::number(i % 5000) + '|';
        f.body += maps[i % 8];
        f.body += '|' + file + '|';
        if (i % step != 0 || i / step >= files) {
            f.body += QByteArray::number(content.size()) + '|' + otherHash;
            continue;
        }
        for (qsizetype b = 0; b < content.size(); ++b)
            content[b] = char(i * 131 + b * 7 + (b >> 8));
        f.body += QByteArray::number(content.size()) + '|' + hexOf(content);
        QByteArray saved = content;
        const int kind = (i / step) % 10;
        if (kind == 8) {
            saved[0] = char(saved[0] ^ 1); // the same size, other bytes
            ++f.changed;
        } else if (kind == 9) {
            saved.chop(1); // another size
            ++f.changed;
        } else {
            ++f.downloaded;
        }
        QFile out(folder + u'/' + QString::fromLatin1(file));
        if (!out.open(QIODevice::WriteOnly) || out.write(saved) != saved.size())
            return {};
    }
    return f;
}

// The event loop's longest wait while it runs: a timer due every 5 ms.
class Ticks {
public:
    Ticks()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = qMax(m_longest, m_since.nsecsElapsed() / 1e6);
            m_since.start();
        });
    }
    void start()
    {
        m_longest = 0;
        m_since.start();
        m_timer.start(5);
    }
    double stop()
    {
        m_timer.stop();
        return qMax(m_longest, m_since.nsecsElapsed() / 1e6);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_longest = 0;
};

// (a) and (b): "show sortName sortAuthor sortMap longestWait" in ms.
int runList(const QByteArray &body, const QString &folder)
{
    QuietPlatform quiet;
    tarnvale::platform::install(&quiet, &quiet, &quiet, &quiet);
    tarnvale::App()->dlto = folder;
    const std::unique_ptr<tarnvale::main> window(tarnvale::instance::main());
    tarnvale::platform::HttpReply reply;
    reply.url = QStringLiteral("http://127.0.0.1:8642/tarnvale/pcmods2.txt");
    reply.status = 200;
    reply.body = body;
    reply.bodySize = body.size();
    auto *model = qobject_cast<tarnvale::ModsModel *>(window->mods->model());
    Ticks ticks;
    double longest = 0;
    QList<double> shows;
    for (int r = 0; r < showRepeats; ++r) {
        QElapsedTimer timer;
        timer.start();
        window->socket_PageReceived(reply);
        window->mods->viewport()->repaint();
        shows.append(timer.nsecsElapsed() / 1e6);
        if (model->rowCount() != body.count(';') + 1)
            return 1;
        // The events between two lists, as a player's would be: a look at the folder goes on.
        ticks.start();
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 20)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        longest = qMax(longest, ticks.stop());
    }
    double sorts[3] = {};
    for (int column = 0; column < 3; ++column) {
        QList<double> samples;
        for (int r = 0; r < sortRepeats; ++r) {
            window->mods->header()->setSortIndicator(-1, Qt::AscendingOrder);
            QElapsedTimer timer;
            timer.start();
            ticks.start();
            window->mods->header()->setSortIndicator(column, Qt::AscendingOrder);
            while (model->isSorting())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            window->mods->viewport()->repaint();
            samples.append(timer.nsecsElapsed() / 1e6);
            longest = qMax(longest, ticks.stop());
            if (model->sortColumn() != column || model->entryAt(0) < 0)
                return 1;
        }
        sorts[column] = median(samples);
    }
    std::printf("%.2f %.2f %.2f %.2f %.2f\n", median(shows), sorts[0], sorts[1], sorts[2], longest);
    tarnvale::platform::install(nullptr, nullptr, nullptr, nullptr);
    return 0;
}

// (c): "first firstWait cached cachedWait" in ms; fails when the marks are not those made.
int runScan(const QByteArray &body, const QString &folder, int downloaded, int changed)
{
    const tarnvale::ModEntries entries(body);
    tarnvale::DownloadMarks marks;
    std::vector<tarnvale::Mark> got;
    bool arrived = false;
    QObject::connect(&marks, &tarnvale::DownloadMarks::marked,
                     [&](const std::vector<tarnvale::Mark> &m) {
                         got = m;
                         arrived = true;
                     });
    Ticks ticks;
    const auto look = [&](double &waitMs) {
        arrived = false;
        QElapsedTimer timer;
        timer.start();
        ticks.start();
        marks.look(entries, folder);
        while (!arrived)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        waitMs = ticks.stop();
        return timer.nsecsElapsed() / 1e6;
    };
    double firstWait = 0;
    const double first = look(firstWait);
    if (std::count(got.begin(), got.end(), tarnvale::Mark::Downloaded) != downloaded ||
        std::count(got.begin(), got.end(), tarnvale::Mark::Changed) != changed) {
        std::fprintf(stderr, "the marks are not those of the folder\n");
        return 1;
    }
    QList<double> cached;
    double cachedWait = 0;
    for (int r = 0; r < cachedRepeats; ++r) {
        double wait = 0;
        cached.append(look(wait));
        cachedWait = qMax(cachedWait, wait);
    }
    std::printf("%.2f %.2f %.2f %.2f\n", first, firstWait, median(cached), cachedWait);
    return 0;
}

// Lowest / median / highest of one column of the runs' figures.
QString spread(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1/%2/%3")
        .arg(values.first(), 0, 'f', 1)
        .arg(values[values.size() / 2], 0, 'f', 1)
        .arg(values.last(), 0, 'f', 1);
}

QString loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    if (!load.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(load.readAll().split(' ').mid(0, 3).join(' '));
}

QList<double> runChild(const QStringList &args)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    child.waitForFinished(-1);
    QList<double> figures;
    for (const QByteArray &word : child.readAllStandardOutput().trimmed().split(' '))
        figures.append(word.toDouble());
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        figures.clear();
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    tarnvale::Application app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 7 && args[1] == QLatin1String("--mode")) {
        // --mode list|scan BODYFILE FOLDER DOWNLOADED CHANGED
        QFile in(args[3]);
        if (!in.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray body = in.readAll();
        if (args[2] == QLatin1String("list"))
            return runList(body, args[4]);
        return runScan(body, args[4], args[5].toInt(), args[6].toInt());
    }

    const int entries = args.value(1, QStringLiteral("100000")).toInt();
    const int files = args.value(2, QStringLiteral("1000")).toInt();
    const int kib = args.value(3, QStringLiteral("256")).toInt();
    const int runs = args.value(4, QStringLiteral("3")).toInt();
    if (entries < 1 || files < 1 || files > entries || kib < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_marks [entries] [files <= entries] [KiB] [runs]\n");
        return 2;
    }
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("downloads"));
    const QString bodyFile = work.filePath(QStringLiteral("list.txt"));
    const QString none = work.filePath(QStringLiteral("no downloads"));
    QDir().mkpath(folder);
    const Fixture f = makeFixture(entries, files, kib, folder);
    QFile out(bodyFile);
    if (f.body.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(f.body) != f.body.size())
        return 1;
    out.close();
    std::printf("%d entries; a folder of %d files of %d KiB (%d downloaded, %d changed); %d runs\n",
                entries, files, kib, f.downloaded, f.changed, runs);

    const QString downloaded = QString::number(f.downloaded), changed = QString::number(f.changed);
    QList<double> column[2][5], ratio[4], scan[4];
    for (int r = 0; r < runs; ++r) {
        QList<double> list[2];
        for (int i = 0; i < 2; ++i) {
            list[i] = runChild({QStringLiteral("--mode"), QStringLiteral("list"), bodyFile,
                                i == 0 ? none : folder, downloaded, changed});
            if (list[i].size() != 5) {
                std::printf("the list %s failed\n", i == 0 ? "without a folder" : "with marks");
                return 1;
            }
            for (int c = 0; c < 5; ++c)
                column[i][c].append(list[i][c]);
        }
        for (int c = 0; c < 4; ++c)
            ratio[c].append(list[1][c] / qMax(list[0][c], 0.01));
        const QList<double> s = runChild({QStringLiteral("--mode"), QStringLiteral("scan"),
                                          bodyFile, folder, downloaded, changed});
        if (s.size() != 4) {
            std::printf("the look at the folder failed\n");
            return 1;
        }
        for (int c = 0; c < 4; ++c)
            scan[c].append(s[c]);
    }

    const char *const names[] = {"show", "sort Mod Name", "sort Author", "sort Map"};
    std::printf("\n%-14s %-20s %-20s %-20s\n", "ms (low/med/high)", "no folder (floor)",
                "with marks", "marks / floor");
    for (int c = 0; c < 4; ++c)
        std::printf("%-17s %-20s %-20s %-20s\n", names[c], qPrintable(spread(column[0][c])),
                    qPrintable(spread(column[1][c])), qPrintable(spread(ratio[c])));
    std::printf("%-17s %-20s %-20s\n", "longest wait", qPrintable(spread(column[0][4])),
                qPrintable(spread(column[1][4])));
    std::printf("\nlook at the folder, off the window's thread (ms): first %s (window's longest "
                "wait %s), again from the kept hashes %s (longest wait %s)\n",
                qPrintable(spread(scan[0])), qPrintable(spread(scan[1])),
                qPrintable(spread(scan[2])), qPrintable(spread(scan[3])));

    // The last line: the worst of the medians of marks / floor, and whether the targets hold
    // (the list with marks within 10 % of the floor, the window's thread never kept from its
    // events for more than a frame by a look, a look served from the kept hashes at least ten
    // times faster than the first).
    double worst = 0;
    for (const QList<double> &r : ratio) {
        QList<double> sorted = r;
        std::sort(sorted.begin(), sorted.end());
        worst = qMax(worst, sorted[sorted.size() / 2]);
    }
    QList<double> waits = scan[1] + scan[3];
    std::sort(waits.begin(), waits.end());
    QList<double> first = scan[0], again = scan[2];
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    const double speedup = first[first.size() / 2] / qMax(again[again.size() / 2], 0.01);
    const bool holds = worst <= 1.10 && waits.last() <= 16 && speedup >= 10;
    std::printf("(load average %s) first look / look from the kept hashes: %.1fx (>= 10); longest "
                "wait during a look: %.1f ms (<= 16); list with marks / floor: %.2fx at worst "
                "(<= 1.10): %s\n",
                qPrintable(loadAverage()), speedup, waits.last(), worst,
                holds ? "holds" : "does not hold");
    return 0;
}
