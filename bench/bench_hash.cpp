// The SHA-256 of a download as it is written: the program's own (download::Sha256, libcrypto's
// EVP interface) beside Qt's QCryptographicHash, on the same bytes in the pieces the request
// object hands out (256 KiB), alternately.
//
//   bench_hash [MiB] [runs]        default 512 MiB, 5 runs
//
// Prints, for each, the wall and CPU time (min / median / max over the runs) and the
// throughput; the last line is the ratio of Qt's median CPU time to the program's. CPU time is
// what a machine busy with other work disturbs least.
#include "downloads/sha256.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2], samples.back()};
}

} // namespace

int main(int argc, char *argv[])
{
    const qsizetype mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    if (mib <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_hash [MiB] [runs]\n");
        return 2;
    }
    constexpr qsizetype piece = 256 * 1024;
    QByteArray data(mib * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) ^ (i >> 13));

    std::vector<double> ownWall, ownCpu, qtWall, qtCpu;
    QByteArray ownDigest, qtDigest;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer wall;
        wall.start();
        double cpu = cpuSeconds();
        tarnvale::download::Sha256 own;
        for (qsizetype at = 0; at < data.size(); at += piece)
            own.add(QByteArrayView(data.constData() + at, qMin(piece, data.size() - at)));
        ownDigest = own.hexDigest();
        ownCpu.push_back(cpuSeconds() - cpu);
        ownWall.push_back(double(wall.nsecsElapsed()) / 1e9);

        wall.start();
        cpu = cpuSeconds();
        QCryptographicHash qt(QCryptographicHash::Sha256);
        for (qsizetype at = 0; at < data.size(); at += piece)
            qt.addData(QByteArrayView(data.constData() + at, qMin(piece, data.size() - at)));
        qtDigest = qt.result().toHex();
        qtCpu.push_back(cpuSeconds() - cpu);
        qtWall.push_back(double(wall.nsecsElapsed()) / 1e9);
    }
    if (ownDigest != qtDigest) {
        std::printf("the digests differ: %s / %s\n", ownDigest.constData(), qtDigest.constData());
        return 1;
    }

    std::printf("%lld MiB in 256 KiB pieces, %d runs: seconds min/median/max\n",
                static_cast<long long>(mib), runs);
    const auto row = [mib](const char *name, const std::vector<double> &wallTimes,
                           const std::vector<double> &cpuTimes) {
        const Spread w = spreadOf(wallTimes), c = spreadOf(cpuTimes);
        std::printf("%-20s wall %.3f/%.3f/%.3f  cpu %.3f/%.3f/%.3f  %.0f MiB/s of CPU\n", name,
                    w.min, w.median, w.max, c.min, c.median, c.max, double(mib) / c.median);
        return c.median;
    };
    const double own = row("EVP (the program's)", ownWall, ownCpu);
    const double qt = row("QCryptographicHash", qtWall, qtCpu);
    std::printf("QCryptographicHash / EVP CPU time: %.2fx\n", qt / own);
    return 0;
}
