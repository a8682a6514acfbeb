#include "catalogue/modsmodel.h"

#include "catalogue/modsort.h"

namespace tarnvale {

ModsModel::ModsModel(const ModEntries *entries, QObject *parent)
    : QAbstractTableModel(parent), m_entries(entries),
      m_wanted(std::make_shared<std::atomic<quint64>>(0))
{
    m_pool.setMaxThreadCount(1);
}

ModsModel::~ModsModel()
{
    m_wanted->store(~quint64(0));
    m_pool.waitForDone();
}

void ModsModel::reset(const ModEntries *entries)
{
    beginResetModel();
    m_entries = entries;
    m_rows.clear();
    m_wanted->store(++m_generation);
    endResetModel();
    setSorting(false);
    if (m_column >= 0 && m_entries && m_entries->size() > 1)
        startSort();
}

qsizetype ModsModel::entryAt(int row) const
{
    if (row < 0 || row >= rowCount())
        return -1;
    return m_rows.empty() ? row : m_rows[size_t(row)];
}

int ModsModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_entries)
        return 0;
    return int(qMin<qsizetype>(m_entries->size(), INT_MAX));
}

int ModsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant ModsModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || !m_entries)
        return {};
    return m_entries->field(entryAt(index.row()), index.column() + 1);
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
    if (column >= columnCount())
        return;
    m_column = column;
    m_order = order;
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
    if (m_entries->size() <= inlineSortLimit) {
        if (auto rows = modsort::sortedEntries(*m_entries, m_column + 1, m_order,
                                               modsort::desktopCollator()))
            applyOrder(std::move(*rows));
        return;
    }
    // The thread sorts a copy of the entries (it shares their body), so that a new list may
    // come meanwhile; a sort that is no longer wanted stops early and its order is dropped.
    setSorting(true);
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
                if (generation != m_generation)
                    return;
                setSorting(false);
                applyOrder(std::move(rows));
            },
            Qt::QueuedConnection);
    });
}

void ModsModel::applyOrder(std::vector<qint32> rows)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    if (!before.isEmpty()) {
        // Where each entry goes: the inverse of the new order.
        std::vector<qint32> rowOf(rows.size());
        for (size_t row = 0; row < rows.size(); ++row)
            rowOf[size_t(rows[row])] = qint32(row);
        for (const QModelIndex &index : before) {
            const qsizetype entry = entryAt(index.row());
            const int row = rows.empty() ? int(entry) : rowOf[size_t(entry)];
            after.append(createIndex(row, index.column()));
        }
    }
    m_rows = std::move(rows);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ModsModel::setSorting(bool sorting)
{
    if (sorting == m_sorting)
        return;
    m_sorting = sorting;
    emit sortingChanged(sorting);
}

} // namespace tarnvale
