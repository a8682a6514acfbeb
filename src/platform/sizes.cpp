#include "platform/sizes.h"

#include <QLocale>
#include <array>

namespace tarnvale::platform {

QString sizeText(qint64 bytes)
{
    bytes = qMax<qint64>(bytes, 0);
    if (bytes < 1024)
        return bytes == 1 ? QStringLiteral("1 byte")
                          : QString::number(bytes) + QStringLiteral(" bytes");
    static constexpr std::array units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Tenths of the unit, rounded half up, in integers: exact for any 64-bit size. A figure that
    // rounds up to 1024.0 is written in the next unit.
    const auto size = static_cast<quint64>(bytes);
    for (std::size_t u = 0; u < units.size(); ++u) {
        const int shift = 10 * int(u + 1);
        const quint64 whole = size >> shift;
        const quint64 rest = size & ((quint64(1) << shift) - 1); // below 2^60: 10 times fits
        const quint64 tenths = whole * 10 + ((rest * 10 + (quint64(1) << (shift - 1))) >> shift);
        if (tenths < 10240 || u + 1 == units.size()) {
            return QStringLiteral("%1.%2 %3")
                .arg(tenths / 10)
                .arg(tenths % 10)
                .arg(QLatin1String(units[u]));
        }
    }
    Q_UNREACHABLE();
}

QString partOfText(qint64 part, qint64 whole)
{
    const QString partText = sizeText(part);
    const QString wholeText = sizeText(whole);
    if (partText == wholeText && part != whole) {
        // Grouped as "4,294,967,296", whatever the desktop's language: the program's words
        // are English.
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        return english.toString(part) + QStringLiteral(" of ") + english.toString(whole) +
               QStringLiteral(" bytes");
    }
    return partText + QStringLiteral(" of ") + wholeText;
}

} // namespace tarnvale::platform
