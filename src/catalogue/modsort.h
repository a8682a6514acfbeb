#pragma once

#include "catalogue/modentries.h"

#include <QCollator>
#include <Qt>
#include <functional>
#include <optional>
#include <vector>

// The order of a mod list by one of its columns, as the desktop sorts text.
namespace tarnvale::modsort {

// The desktop's collation: its language's rules, letter case and accents told apart after the
// letters themselves ("eclair" < "Eclair" < "Éclair" < "edam"), runs of digits compared as
// numbers ("Map 9" < "Map 10"). The C locale, which compares code points, gives way to
// English rules, so that a session without a language still sorts as people do.
QCollator desktopCollator();

// The entries' indexes, in the order of field `field` (1 to 3) under `collator`; entries that
// compare equal keep the catalogue's order, in either direction. Nothing when `cancelled`
// says so while it runs (it is asked now and then).
std::optional<std::vector<qint32>> sortedEntries(const ModEntries &entries, int field,
                                                 Qt::SortOrder order, const QCollator &collator,
                                                 const std::function<bool()> &cancelled = {});

} // namespace tarnvale::modsort
