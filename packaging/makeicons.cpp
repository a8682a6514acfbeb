// Scales the program's logo to the square sizes of the desktop's icon theme. Run at build
// time, so the icons always follow the logo:
//   tarnvale-makeicons [--rgba] LOGO.png OUTDIR SIZE...
// writes OUTDIR/SIZExSIZE/apps/tarnvale.png for every SIZE; with --rgba, tarnvale.rgba
// instead: the plain pixels, row after row, four bytes a pixel (red, green, blue, alpha), which
// the program shows as its window icon without decoding anything.
#include <QDir>
#include <QFile>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool writeRgba(const QImage &icon, const QString &path)
{
    const QImage pixels = icon.convertToFormat(QImage::Format_RGBA8888);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Row by row: a row of the image may be padded at its end.
    const qsizetype rowBytes = qsizetype(pixels.width()) * 4;
    for (int y = 0; y < pixels.height(); ++y) {
        if (file.write(reinterpret_cast<const char *>(pixels.constScanLine(y)), rowBytes) !=
            rowBytes)
            return false;
    }
    return file.flush();
}

} // namespace

int main(int argc, char **argv)
{
    const bool rgba = argc > 1 && std::strcmp(argv[1], "--rgba") == 0;
    if (rgba) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: tarnvale-makeicons [--rgba] LOGO.png OUTDIR SIZE...\n");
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
        const bool written = rgba ? writeRgba(icon, folder + QStringLiteral("/tarnvale.rgba"))
                                  : icon.save(folder + QStringLiteral("/tarnvale.png"), "PNG");
        if (!written) {
            std::fprintf(stderr, "tarnvale-makeicons: cannot write the %dpx icon\n", size);
            return 1;
        }
    }
    return 0;
}
