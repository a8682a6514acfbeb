/*
 * Presents a ModEntries list as a three-column table. It keeps m_sorted, the entries in a chosen
 * column's order (empty for the catalogue's order), and, while a query is set, m_match with the
 * rows m_rows it leaves, taken in m_sorted's order. Lists above inlineSortLimit or
 * inlineFilterLimit are sorted or searched on a one-thread pool. Each task carries a generation
 * number and compares it with a shared atomic, so a newer request or list cancels it. Its result
 * returns by a queued call that applies only while that generation is still current. entryAt and
 * rowOf translate between rows and entries in every state, and marks given from outside decorate
 * column 0.
 */
#include "catalogue/modsmodel.h"

#include "catalogue/modsort.h"
#include "core/strings.h"

namespace tarnvale {

ModsModel::ModsModel(const ModEntries *entries, QObject *parent)
    : QAbstractTableModel(parent), m_entries(entries),
      m_wanted(std::make_shared<std::atomic<quint64>>(0))
{
    // One thread runs sort and find tasks one after another, in the order they were started, so
    // they never overlap.
    m_pool.setMaxThreadCount(1);
}

ModsModel::~ModsModel()
{
    // All ones matches no generation a task carries, so sort, find and index building stop at
    // their next check before the wait.
    m_wanted->store(~quint64(0));
    m_findWanted->store(~quint64(0));
    m_index->dropped = true;
    m_pool.waitForDone();
}

void ModsModel::reset(const ModEntries *entries)
{
    beginResetModel();
    m_entries = entries;
    // The old order and the old marks index the old list's entries, so both go before any row of
    // the new list is shown.
    m_sorted.clear();
    m_index->dropped = true; // a find index being made for the old list stops
    // A fresh slot, so the new list's index is built from the new entries and never reused from
    // the old.
    m_index = std::make_shared<IndexSlot>();
    m_marks.clear();
    // Cancels a sort in flight for the old list; an order already queued then fails its generation
    // check.
    m_wanted->store(++m_generation);
    // A filtered list up to inlineFilterLimit is searched within the reset; a larger one shows no
    // row until startFind's result comes.
    const bool findLater = m_filtered && m_entries && m_entries->size() > inlineFilterLimit;
    if (findLater) {
        // No row until the new list's are found: none of them may show what the query leaves.
        m_match.clear();
        m_matched.clear();
        m_rows.clear();
    } else if (m_filtered) {
        findNow(nullptr);
    }
    endResetModel();
    // Cleared after the reset, since a cancelled sort no longer reports back.
    setSorting(false);
    if (findLater)
        startFind(false);
    else
        setFinding(false);
    // A chosen column is applied again to the new list; a list of one entry or none needs no
    // order.
    if (m_column >= 0 && m_entries && m_entries->size() > 1)
        startSort();
}

void ModsModel::setFilter(const QString &query)
{
    const QString folded = modfilter::fold(query);
    const bool sameQuery = modfilter::fold(m_filter) == folded;
    m_filter = query;
    // A query that folds to the same text, leaving the filter on or off as it was, changes no row.
    if (sameQuery && m_filtered == !folded.isEmpty())
        return;
    // Typing on narrows what was found: only those entries are looked at again.
    const bool narrower = m_filtered && !m_matched.isEmpty() && folded.contains(m_matched);
    // An empty query is always handled here, even in a large list, since it needs no search.
    if (!folded.isEmpty() && m_entries && m_entries->size() > inlineFilterLimit) {
        startFind(narrower);
        return;
    }
    m_findWanted->store(++m_findGeneration); // a query looked for on the thread is dropped
    setFinding(false);
    beginResetModel();
    m_filtered = !folded.isEmpty();
    if (m_filtered) {
        findNow(narrower ? &m_match : nullptr);
    } else {
        m_match.clear();
        m_matched.clear();
        m_rows.clear();
    }
    endResetModel();
    emit filterApplied();
}

std::shared_ptr<const modfilter::Index> ModsModel::IndexSlot::get(const ModEntries &entries)
{
    // The first caller builds the index while holding the lock; a caller on the other thread waits
    // and gets the same one. The cancel callback reads `dropped`, so a build for a replaced list
    // stops early.
    const std::lock_guard lock(mutex);
    if (!index)
        index = modfilter::Index::make(entries, [this] { return dropped.load(); });
    return index;
}

void ModsModel::findNow(const std::vector<bool> *within)
{
    // Cleared first, so a model without entries ends with no rows.
    m_matched.clear();
    m_match.clear();
    m_rows.clear();
    if (!m_entries)
        return;
    m_match = m_index->get(*m_entries)->matches(m_filter, within);
    // Recorded so that the next setFilter can tell whether its query narrows this one.
    m_matched = modfilter::fold(m_filter);
    // Taken in m_sorted's order, so the filtered rows keep the chosen column's order.
    m_rows = filteredRows(m_sorted);
}

void ModsModel::startFind(bool narrower)
{
    if (!m_entries)
        return;
    // Each query gets its own generation. Storing it cancels an older query still queued, and lets
    // the task and its reply recognise themselves.
    const quint64 generation = ++m_findGeneration;
    m_findWanted->store(generation);
    setFinding(true);
    // The thread reads a copy of the entries (it shares their body) and the flags of the
    // query it narrows, so that the rows shown meanwhile stay as they are.
    m_pool.start([this, entries = *m_entries, slot = m_index, query = m_filter,
                  within = narrower ? m_match : std::vector<bool>(), narrower, generation,
                  wanted = m_findWanted] {
        if (wanted->load() != generation)
            return; // a newer query is queued behind this one
        const std::shared_ptr<const modfilter::Index> index = slot->get(entries);
        // A null index means the list was dropped while its index was being built.
        if (!index || wanted->load() != generation)
            return;
        std::vector<bool> found = index->matches(query, narrower ? &within : nullptr);
        QMetaObject::invokeMethod(
            this,
            [this, generation, query, found = std::move(found)]() mutable {
                // Applied only if setFilter has not started or settled another query since.
                if (generation == m_findGeneration)
                    applyMatch(query, std::move(found));
            },
            Qt::QueuedConnection);
    });
}

void ModsModel::applyMatch(const QString &query, std::vector<bool> match)
{
    // For thread queries, the filter members change only here, so until now the rows shown were
    // those of the previous query.
    setFinding(false);
    beginResetModel();
    m_filtered = true;
    m_match = std::move(match);
    m_matched = modfilter::fold(query);
    m_rows = filteredRows(m_sorted);
    endResetModel();
    emit filterApplied();
}

void ModsModel::setFinding(bool finding)
{
    if (finding == m_finding)
        return;
    m_finding = finding;
    emit findingChanged(finding);
}

std::vector<qint32> ModsModel::filteredRows(const std::vector<qint32> &order) const
{
    std::vector<qint32> rows;
    // With m_match {1, 0, 1} and order {2, 1, 0}, the rows are {2, 0}; with an empty order, they
    // are {0, 2}.
    const auto count = qint32(m_match.size());
    if (order.empty()) {
        for (qint32 entry = 0; entry < count; ++entry) {
            if (m_match[size_t(entry)])
                rows.push_back(entry);
        }
    } else {
        for (const qint32 entry : order) {
            if (m_match[size_t(entry)])
                rows.push_back(entry);
        }
    }
    return rows;
}

int ModsModel::rowOf(qsizetype entry) const
{
    if (!m_entries || entry < 0 || entry >= m_entries->size())
        return -1;
    if (m_filtered) {
        // A linear search over the rows, as no reverse map is kept.
        const auto it = std::find(m_rows.begin(), m_rows.end(), qint32(entry));
        return it == m_rows.end() ? -1 : int(it - m_rows.begin());
    }
    // Unsorted and unfiltered, row and entry are the same number.
    if (m_sorted.empty())
        return int(entry);
    const auto it = std::find(m_sorted.begin(), m_sorted.end(), qint32(entry));
    return it == m_sorted.end() ? -1 : int(it - m_sorted.begin());
}

qsizetype ModsModel::entryAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return -1;
    if (m_filtered)
        return m_rows[size_t(row)];
    return m_sorted.empty() ? row : m_sorted[size_t(row)];
}

int ModsModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_entries)
        return 0;
    if (m_filtered)
        return int(m_rows.size());
    // Clamped because a list may hold more entries than an int can count.
    return int(qMin<qsizetype>(m_entries->size(), INT_MAX));
}

int ModsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

void ModsModel::setMarks(std::vector<Mark> marks)
{
    // Marks sized for another list are ignored, and marks equal to the current ones emit nothing.
    if (!m_entries || marks.size() != size_t(m_entries->size()) || marks == m_marks)
        return;
    m_marks = std::move(marks);
    // Only column 0 shows marks, so only its decoration, tooltip and accessible description are
    // reported changed, over every row.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0),
                         {Qt::DecorationRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
}

Mark ModsModel::markOf(qsizetype entry) const
{
    return entry >= 0 && size_t(entry) < m_marks.size() ? m_marks[size_t(entry)] : Mark::None;
}

void ModsModel::setMarkDecorations(QVariant none, QVariant downloaded, QVariant changed)
{
    m_decorations[0] = std::move(none);
    m_decorations[1] = std::move(downloaded);
    m_decorations[2] = std::move(changed);
}

QVariant ModsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !m_entries)
        return {};
    if (index.column() == 0 && role != Qt::DisplayRole) {
        // Mark values index m_decorations in the order setMarkDecorations fills it: None 0,
        // Downloaded 1, Changed 2.
        const Mark mark = markOf(entryAt(index.row()));
        if (role == Qt::DecorationRole)
            return m_decorations[int(mark)];
        if (role == Qt::ToolTipRole || role == Qt::AccessibleDescriptionRole) {
            switch (mark) {
            case Mark::Downloaded:
                return QStringLiteral("Downloaded: this file is in your download folder.");
            case Mark::Changed:
                return QStringLiteral("A different file of this name is in your download folder: "
                                      "changed in the catalogue since, or damaged.");
            case Mark::None:
                break;
            }
        }
        return {};
    }
    if (role != Qt::DisplayRole)
        return {};
    // Shown, never applied: a name cannot reorder or break the row it stands in.
    return strings::shown(m_entries->field(entryAt(index.row()), index.column() + 1));
}

QVariant ModsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    // A column clicked for the first time sorts upwards, whichever way the last one went.
    if (role == Qt::InitialSortOrderRole)
        return int(Qt::AscendingOrder);
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case 0:
        return QStringLiteral("Mod Name");
    case 1:
        return QStringLiteral("Author");
    case 2:
        return QStringLiteral("Map");
    }
    return {};
}

void ModsModel::sort(int column, Qt::SortOrder order)
{
    // Columns past the last are ignored; any negative column returns to the catalogue's order
    // below.
    if (column >= columnCount())
        return;
    m_column = column;
    m_order = order;
    // A new generation cancels a threaded sort in flight, even when the new order is made inline.
    m_wanted->store(++m_generation);
    setSorting(false);
    if (column < 0) {
        applyOrder({});
        return;
    }
    if (m_entries && m_entries->size() > 1)
        startSort();
}

void ModsModel::startSort()
{
    const quint64 generation = m_generation;
    // Up to inlineSortLimit entries are sorted here, with no cancel check, and the order is
    // applied at once.
    if (m_entries->size() <= inlineSortLimit) {
        if (auto rows = modsort::sortedEntries(*m_entries, m_column + 1, m_order,
                                               modsort::desktopCollator()))
            applyOrder(std::move(*rows));
        return;
    }
    // The thread sorts a copy of the entries (it shares their body), so that a new list may
    // come meanwhile; a sort that is no longer wanted stops early and its order is dropped.
    setSorting(true);
    // The task captures the entries, field, order and generation by value, so a reset meanwhile
    // does not change what it sorts.
    m_pool.start([this, entries = *m_entries, field = m_column + 1, order = m_order, generation,
                  wanted = m_wanted] {
        // A collator of the thread's own: one is not to be shared between threads.
        auto rows = modsort::sortedEntries(entries, field, order, modsort::desktopCollator(),
                                           [&] { return wanted->load() != generation; });
        if (!rows)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, generation, rows = std::move(*rows)]() mutable {
                // A sort asked for since, or a new list, makes this order stale.
                if (generation != m_generation)
                    return;
                setSorting(false);
                applyOrder(std::move(rows));
            },
            Qt::QueuedConnection);
    });
}

void ModsModel::applyOrder(std::vector<qint32> order)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // entryAt below still reads the old m_sorted and m_rows, so those are replaced only after each
    // persistent index has its new row.
    const QModelIndexList before = persistentIndexList();
    // The filter keeps the same entries; only their order changes.
    std::vector<qint32> rows = m_filtered ? filteredRows(order) : std::vector<qint32>{};
    const std::vector<qint32> &shown = m_filtered ? rows : order;
    QModelIndexList after;
    after.reserve(before.size());
    if (!before.isEmpty()) {
        // Where each entry goes: the inverse of the new order.
        std::vector<qint32> rowOf(size_t(m_entries ? m_entries->size() : 0), -1);
        for (size_t row = 0; row < shown.size(); ++row)
            rowOf[size_t(shown[row])] = qint32(row);
        for (const QModelIndex &index : before) {
            const qsizetype entry = entryAt(index.row());
            // Unfiltered with no order, each entry sits at the row of its own number.
            const bool identity = !m_filtered && order.empty();
            const int row = entry < 0 ? -1 : identity ? int(entry) : rowOf[size_t(entry)];
            after.append(row < 0 ? QModelIndex() : createIndex(row, index.column()));
        }
    }
    m_sorted = std::move(order);
    m_rows = std::move(rows);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ModsModel::setSorting(bool sorting)
{
    // Only a change is signalled, so callers may set the same state repeatedly.
    if (sorting == m_sorting)
        return;
    m_sorting = sorting;
    emit sortingChanged(sorting);
}

} // namespace tarnvale
