// Start-up: the time from starting the program's process to its main window being painted,
// beside a minimal Qt Widgets main window with a menu bar that links Qt Network, as any
// networked Qt program does, alternately in the same run.
//
//   bench_startup [runs]        (default 11 runs of each, after one warm-up run of each)
//
// Both probes (tarnvale_startup_probe: the program's own main(), unchanged; startup_peer: the
// minimal networked window) carry the same hook, which prints the CLOCK_MONOTONIC time once the
// first main window has been painted and exits. The platform is QT_QPA_PLATFORM as set, offscreen
// when unset; the line above the last says which. The last line is the ratio of the medians and
// whether it is within 1.2x.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Milliseconds from just before the start to the probe's "shown" line; negative on failure.
double startOnce(const QString &program)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 before = monotonicNs();
    probe.start(program, {});
    if (!probe.waitForFinished(30000))
        return -1;
    const QByteArray line = probe.readAllStandardOutput().trimmed();
    if (!line.startsWith("shown "))
        return -1;
    return (line.mid(6).toLongLong() - before) / 1e6;
}

struct Spread {
    double min, median, max;
};

Spread spread(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const qsizetype n = samples.size();
    const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {samples.first(), median, samples.last()};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    const int runs = qMax(1, app.arguments().value(1, QStringLiteral("11")).toInt());
    const QDir here(QCoreApplication::applicationDirPath());
    const QString ours = here.filePath(QStringLiteral("tarnvale_startup_probe"));
    const QString peer = here.filePath(QStringLiteral("startup_peer"));

    if (startOnce(ours) < 0 || startOnce(peer) < 0) { // warm-up: caches, the settings file
        std::printf("a probe did not report its window\n");
        return 1;
    }
    QList<double> oursMs, peerMs, pairs;
    for (int r = 0; r < runs; ++r) {
        const double o = startOnce(ours);
        const double p = startOnce(peer);
        if (o < 0 || p < 0) {
            std::printf("a probe did not report its window\n");
            return 1;
        }
        oursMs.append(o);
        peerMs.append(p);
        pairs.append(o / p);
    }
    const Spread o = spread(oursMs), p = spread(peerMs), r = spread(pairs);
    std::printf("%-16s %9s %9s %9s\n", "to window shown", "min ms", "median", "max");
    std::printf("%-16s %9.1f %9.1f %9.1f\n", "tarnvale", o.min, o.median, o.max);
    std::printf("%-16s %9.1f %9.1f %9.1f\n", "minimal window", p.min, p.median, p.max);
    std::printf("%-16s %9.2f %9.2f %9.2f\n", "ratio per pair", r.min, r.median, r.max);
    std::printf("(%d runs each, alternating; QT_QPA_PLATFORM=%s)\n", runs,
                qgetenv("QT_QPA_PLATFORM").constData());
    const double ratio = o.median / p.median;
    std::printf("tarnvale / minimal window: %.2fx (target <= 1.20x): %s\n", ratio,
                ratio <= 1.2 ? "holds" : "does not hold");
    return 0;
}
