// How fast the find field narrows a large mod list as the player types.
//
//   bench_filter [entries]        default 1,000,000
//
// A player types "blood gulch" one key at a time (and then deletes it again, one key at a
// time); each keystroke is timed from the new text to the rows the list shows, in the list's
// model (ModsModel::setFilter: matching and the rows in the list's order). Beside it, in the
// same run and over the same list:
//
// (a) plain scan: each keystroke's text looked for in the list's body as it is, bytes against
//     bytes (memmem, no letter case or accents, no rows made): the floor of any search.
// (b) tarnvale: the model's filter, folded for case and accents.
//
// Each typing is run five times; the figures are the medians over the runs of each run's
// median and slowest keystroke, with the spread (lowest to highest) over the runs. In a list
// over ModsModel::inlineFilterLimit entries the rows are found on the model's thread: the
// target is then that the window's thread is never held for more than a frame (16 ms) at a
// key, however long the rows take. The last line gives the ratio to the plain scan.
#include "catalogue/modentries.h"
#include "catalogue/modsmodel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int runs = 5;

QByteArray makeList(int entries)
{
    // Names, authors and maps as the catalogue has them: mostly ASCII, some accented.
    const char *const maps[] = {"Blood Gulch",   "Sidewinder", "Danger Canyon", "Infinity",
                                "Hang 'Em High", "Derelict",   "Chill Out",     "Boarding Action"};
    const char *const words[] = {"Warthog",
                                 "Jump",
                                 "Pack",
                                 "\xc3\x89"
                                 "clair",
                                 "Sniper",
                                 "Tower",
                                 "Base",
                                 "Race",
                                 "Zo\xc3\xab's",
                                 "Ghost",
                                 "Run",
                                 "Canyon"};
    QByteArray body;
    body.reserve(qsizetype(entries) * 80);
    for (int i = 0; i < entries; ++i) {
        if (i)
            body += ';';
        body += words[i % 12];
        body += ' ';
        body += words[(i / 12) % 12];
        body += ' ' + QByteArray::number(i) + '|';
        body += "Author" + QByteArray::number(i % 5000) + '|';
        body += maps[(i / 7) % 8];
        body += "|mod" + QByteArray::number(i) +
                ".zip|1024|"
                "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    }
    return body;
}

// Every text the find field holds while "blood gulch" is typed and then deleted.
QStringList keystrokes()
{
    const QString typed = QStringLiteral("blood gulch");
    QStringList texts;
    for (qsizetype n = 1; n <= typed.size(); ++n)
        texts << typed.left(n);
    for (qsizetype n = typed.size() - 1; n >= 0; --n)
        texts << typed.left(n);
    return texts;
}

struct Run {
    double medianMs;
    double slowestMs;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Run summarise(std::vector<double> perKey)
{
    const double slowest = *std::max_element(perKey.begin(), perKey.end());
    return {median(std::move(perKey)), slowest};
}

Run plainScan(const QByteArray &body, const QStringList &texts, qsizetype *found)
{
    std::vector<double> perKey;
    QElapsedTimer timer;
    for (const QString &text : texts) {
        const QByteArray needle = text.toUtf8();
        timer.start();
        qsizetype hits = 0;
        if (!needle.isEmpty()) {
            const char *p = body.constData();
            const char *end = p + body.size();
            while (const void *hit =
                       ::memmem(p, size_t(end - p), needle.constData(), size_t(needle.size()))) {
                ++hits;
                p = static_cast<const char *>(hit) + needle.size();
            }
        }
        perKey.push_back(double(timer.nsecsElapsed()) / 1e6);
        *found += hits;
    }
    return summarise(std::move(perKey));
}

struct Typing {
    Run latency;         // from the new text to its rows shown
    double longestMs;    // the longest the model kept its thread from the event loop at a key
    double longestCpuMs; // the same in the thread's own processor time, without the waits
                         // for a processor that a shared machine adds, and with the rows
                         // made when found
};

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Each key at typing speed (every 120 ms, or when the rows of the last one are shown if that
// takes longer), as the find field hands them to the model.
Typing filtered(tarnvale::ModsModel &model, const QStringList &texts, qsizetype *found)
{
    std::vector<double> perKey;
    double longest = 0;
    double longestCpu = 0;
    QElapsedTimer timer;
    QElapsedTimer held;
    for (const QString &text : texts) {
        QEventLoop shown;
        // The rows are made on the window's thread when found: that holds it too.
        double applyStart = 0;
        const auto starting = QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset,
                                               &shown, [&] { applyStart = threadCpuMs(); });
        const auto connection =
            QObject::connect(&model, &tarnvale::ModsModel::filterApplied, &shown, [&] {
                perKey.push_back(double(timer.nsecsElapsed()) / 1e6);
                longestCpu = std::max(longestCpu, threadCpuMs() - applyStart);
                shown.quit();
            });
        timer.start();
        held.start();
        const double cpu = threadCpuMs();
        model.setFilter(text);
        longestCpu = std::max(longestCpu, threadCpuMs() - cpu);
        longest = std::max(longest, double(held.nsecsElapsed()) / 1e6);
        if (model.isFinding())
            shown.exec();
        QObject::disconnect(connection);
        QObject::disconnect(starting);
        if (perKey.size() < size_t(texts.indexOf(text) + 1))
            perKey.push_back(double(timer.nsecsElapsed()) / 1e6); // the same text: nothing to do
        *found += model.rowCount();
        QEventLoop pause;
        QTimer::singleShot(std::max(0, 120 - int(timer.elapsed())), &pause, &QEventLoop::quit);
        pause.exec();
    }
    return {summarise(std::move(perKey)), longest, longestCpu};
}

void print(const char *name, const std::vector<Run> &r)
{
    std::vector<double> medians, slowest;
    for (const Run &run : r) {
        medians.push_back(run.medianMs);
        slowest.push_back(run.slowestMs);
    }
    std::printf("%-12s per key %7.2f ms (%.2f-%.2f)   slowest key %7.2f ms (%.2f-%.2f)\n", name,
                median(medians), *std::min_element(medians.begin(), medians.end()),
                *std::max_element(medians.begin(), medians.end()), median(slowest),
                *std::min_element(slowest.begin(), slowest.end()),
                *std::max_element(slowest.begin(), slowest.end()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const QByteArray body = makeList(entries);
    const tarnvale::ModEntries list(body); // shares the body
    const QStringList texts = keystrokes();
    std::printf("%d entries (%.0f MB), %lld keystrokes a typing, %d typings\n", entries,
                double(body.size()) / 1e6, static_cast<long long>(texts.size()), runs);

    tarnvale::ModsModel model(&list);
    QElapsedTimer timer;
    {
        // The first key of a list also folds it once into the find index.
        QEventLoop shown;
        QObject::connect(&model, &tarnvale::ModsModel::filterApplied, &shown, &QEventLoop::quit);
        timer.start();
        model.setFilter(QStringLiteral("b"));
        if (model.isFinding())
            shown.exec();
    }
    const double firstKeyMs = double(timer.nsecsElapsed()) / 1e6;
    model.setFilter(QString());

    std::vector<Run> plain, own;
    std::vector<double> held, heldCpu;
    qsizetype plainFound = 0, ownFound = 0;
    for (int r = 0; r < runs; ++r) {
        plain.push_back(plainScan(body, texts, &plainFound));
        const Typing typing = filtered(model, texts, &ownFound);
        own.push_back(typing.latency);
        held.push_back(typing.longestMs);
        heldCpu.push_back(typing.longestCpuMs);
    }
    std::printf("found: plain scan %lld, tarnvale %lld\n", static_cast<long long>(plainFound),
                static_cast<long long>(ownFound));
    print("plain scan", plain);
    print("tarnvale", own);
    std::printf("the first key of a list, which folds it once: %.1f ms\n", firstKeyMs);
    if (ownFound == 0) {
        std::printf("nothing was found: the benchmark is broken\n");
        return 1;
    }
    const bool offThread = entries > tarnvale::ModsModel::inlineFilterLimit;
    std::vector<double> ownMedian, plainMedian;
    for (int r = 0; r < runs; ++r) {
        ownMedian.push_back(own[size_t(r)].medianMs);
        plainMedian.push_back(plain[size_t(r)].medianMs);
    }
    const double longestCpu = *std::max_element(heldCpu.begin(), heldCpu.end());
    std::printf("rows found %s; the model held the window's thread at a key for at most "
                "%.2f ms of its processor time (%.2f-%.2f over the runs), %.2f ms on the clock "
                "(%.2f-%.2f)\n",
                offThread ? "off the window's thread" : "on the window's thread", longestCpu,
                *std::min_element(heldCpu.begin(), heldCpu.end()), longestCpu, median(held),
                *std::min_element(held.begin(), held.end()),
                *std::max_element(held.begin(), held.end()));
    std::printf("held <= 16 ms: %s; per key: tarnvale %.2f ms, plain scan %.2f ms; "
                "tarnvale / plain scan: %.2fx\n",
                longestCpu <= 16 ? "holds" : "does not hold", median(ownMedian),
                median(plainMedian), median(ownMedian) / median(plainMedian));
    return 0;
}
