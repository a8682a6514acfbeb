#pragma once

#include "catalogue/modentries.h"

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Finding a mod as the player types: the query is looked for in each entry's name, author and
// map, letter case and accents ignored ("eclair" finds "Éclair").
namespace tarnvale::modfilter {

// A text as it is compared: each letter's base letter (accents and other combining marks
// dropped) in its case-folded form, and the characters that are never shown as they are
// (protocol/text.h) left out. One character in, at most one out.
QString fold(QStringView text);

// Which entries of a list hold a query, computed from one folded copy of the three columns
// (about the size of the columns' text). Made on any thread; read-only afterwards.
class Index {
public:
    // Nothing when `cancelled` says so while it is being made (it is asked now and then).
    static std::shared_ptr<const Index> make(const ModEntries &entries,
                                             const std::function<bool()> &cancelled = {});

    qsizetype size() const { return qsizetype(m_starts.size()) - 1; }
    // One flag per entry, in the catalogue's order: whether its name, author or map holds the
    // folded query. Every entry for an empty query. With `within` (the flags of a query that
    // the new one contains), only the entries flagged there are looked at.
    std::vector<bool> matches(QStringView query, const std::vector<bool> *within = nullptr) const;

private:
    // Each entry's three folded fields as UTF-8, each field ended by a byte that no folded
    // text holds, so that no query matches across two fields.
    std::string m_text;
    std::vector<qsizetype> m_starts; // where each entry begins, and the end
};

} // namespace tarnvale::modfilter
