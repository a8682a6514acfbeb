#pragma once

#include "catalogue/modentries.h"

#include <QAbstractTableModel>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <vector>

namespace tarnvale {

// The rows of the mod list box: each row shows one entry's name, author and map. In the
// catalogue's order (row i shows entry i) until the list is sorted by a column; then in the
// order of that column, for this list and every list after it, until sorted otherwise.
// Selections and other persistent indexes follow their entry when the order changes.
class ModsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Up to this many entries are sorted at once, in a few tens of milliseconds; more are
    // sorted on a thread of the model's own while the list stays usable in its old order.
    static constexpr qsizetype inlineSortLimit = 20000;

    explicit ModsModel(const ModEntries *entries, QObject *parent = nullptr);
    // Waits for a sort in flight to notice that it is no longer wanted.
    ~ModsModel() override;

    // The entries changed as a whole (a new list, or the list cleared). A chosen order applies
    // to the new list too.
    void reset(const ModEntries *entries);

    // The entry that row `row` shows; -1 for none.
    qsizetype entryAt(int row) const;
    // Whether a sort runs on the model's thread.
    bool isSorting() const { return m_sorting; }
    // The column the rows are sorted by, -1 for the catalogue's order, and in which direction.
    int sortColumn() const { return m_column; }
    Qt::SortOrder sortOrder() const { return m_order; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Column -1 is the catalogue's order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    void sortingChanged(bool sorting);

private:
    void startSort();
    void applyOrder(std::vector<qint32> rows);
    void setSorting(bool sorting);

    const ModEntries *m_entries;
    int m_column = -1;
    Qt::SortOrder m_order = Qt::AscendingOrder;
    std::vector<qint32> m_rows; // entry of each row; empty: the catalogue's order
    bool m_sorting = false;
    quint64 m_generation = 0; // changes with every sort asked for and every new list
    std::shared_ptr<std::atomic<quint64>> m_wanted; // read by the sort in flight
    QThreadPool m_pool;
};

} // namespace tarnvale
