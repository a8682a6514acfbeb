// Scales the program's logo to the square sizes of the desktop's icon theme. Run at build
// time, so the icons always follow the logo:
//   tarnvale-makeicons LOGO.png OUTDIR SIZE...
// writes OUTDIR/SIZExSIZE/apps/tarnvale.png for every SIZE.
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tarnvale-makeicons LOGO.png OUTDIR SIZE...\n");
        return 2;
    }
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull()) {
        std::fprintf(stderr, "tarnvale-makeicons: cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > logo.width()) {
            std::fprintf(stderr, "tarnvale-makeicons: bad size %s\n", argv[i]);
            return 2;
        }
        const QString folder =
            QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "tarnvale-makeicons: cannot create %s\n", qPrintable(folder));
            return 1;
        }
        const QImage icon = logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!icon.save(folder + QStringLiteral("/tarnvale.png"), "PNG")) {
            std::fprintf(stderr, "tarnvale-makeicons: cannot write the %dpx icon\n", size);
            return 1;
        }
    }
    return 0;
}
