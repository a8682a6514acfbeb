#include "catalogue/modsort.h"

#include <QLocale>
#include <algorithm>
#include <numeric>

namespace tarnvale::modsort {

QCollator desktopCollator()
{
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseSensitive);
    collator.setNumericMode(true);
    collator.setIgnorePunctuation(false);
    return collator;
}

std::optional<std::vector<qint32>> sortedEntries(const ModEntries &entries, int field,
                                                 Qt::SortOrder order, const QCollator &collator,
                                                 const std::function<bool()> &cancelled)
{
    const qsizetype count = entries.size();
    // A key per entry, made once: comparing keys is a byte comparison, where comparing texts
    // under the collation's rules would cost each of the n log n comparisons again.
    std::vector<QCollatorSortKey> keys;
    keys.reserve(size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        if (i % 4096 == 0 && cancelled && cancelled())
            return std::nullopt;
        keys.push_back(collator.sortKey(entries.field(i, field)));
    }
    std::vector<qint32> sorted(static_cast<size_t>(count));
    std::iota(sorted.begin(), sorted.end(), 0);
    const bool ascending = order == Qt::AscendingOrder;
    std::sort(sorted.begin(), sorted.end(), [&](qint32 a, qint32 b) {
        const int c = keys[size_t(a)].compare(keys[size_t(b)]);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return a < b;
    });
    if (cancelled && cancelled())
        return std::nullopt;
    return sorted;
}

} // namespace tarnvale::modsort
