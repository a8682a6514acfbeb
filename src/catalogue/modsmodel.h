#pragma once

#include "catalogue/modentries.h"
#include "catalogue/modfilter.h"
#include "catalogue/modmarks.h"

#include <QAbstractTableModel>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnvale {

// The rows of the mod list box: each row shows one entry's name, author and map. In the
// catalogue's order (row i shows entry i) until the list is sorted by a column; then in the
// order of that column, for this list and every list after it, until sorted otherwise.
// Selections and other persistent indexes follow their entry when the order changes. A filter
// shows only the entries that hold its text, in the same order.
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

    // Up to this many entries are filtered at once, within a frame; in a larger list the
    // entries are found on the model's thread while the rows shown stay usable, and a newer
    // query replaces one still being looked for.
    static constexpr qsizetype inlineFilterLimit = 50000;

    // Shows only the entries whose name, author or map holds `query` (modfilter), for this
    // list and every list after it; an empty query shows every entry. The rows are made anew
    // when they are found (filterApplied): the view's selection goes, and the caller selects
    // again what still shows.
    void setFilter(const QString &query);
    QString filter() const { return m_filter; }
    // Whether entries are being found on the model's thread.
    bool isFinding() const { return m_finding; }
    // The marks of the entries (modmarks), for the list shown; a new list has none until given.
    void setMarks(std::vector<Mark> marks);
    Mark markOf(qsizetype entry) const;
    // What the first column shows beside the name for each mark (the windows' icons), and the
    // mark's words as its tooltip. Set once, by the window.
    void setMarkDecorations(QVariant none, QVariant downloaded, QVariant changed);

    // The row that shows entry `entry`; -1 when none does.
    int rowOf(qsizetype entry) const;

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
    void findingChanged(bool finding);
    // The rows of a new query are shown.
    void filterApplied();

private:
    void startSort();
    void applyOrder(std::vector<qint32> rows);
    void setSorting(bool sorting);
    // The filter's flags for the entries, and the rows that show them, found now or on the
    // model's thread.
    void findNow(const std::vector<bool> *within);
    void startFind(bool narrower);
    void applyMatch(const QString &query, std::vector<bool> match);
    void setFinding(bool finding);
    std::vector<qint32> filteredRows(const std::vector<qint32> &order) const;

    // The find index of one list, made once, by whichever asks first; dropped with its list.
    struct IndexSlot {
        std::mutex mutex;
        std::shared_ptr<const modfilter::Index> index;
        std::atomic<bool> dropped{false};
        std::shared_ptr<const modfilter::Index> get(const ModEntries &entries);
    };

    const ModEntries *m_entries;
    int m_column = -1;
    Qt::SortOrder m_order = Qt::AscendingOrder;
    std::vector<qint32> m_sorted; // entries in the chosen order; empty: the catalogue's order
    QString m_filter;
    bool m_filtered = false; // a query that holds something to find is set
    std::shared_ptr<IndexSlot> m_index = std::make_shared<IndexSlot>();
    bool m_finding = false;
    quint64 m_findGeneration = 0; // changes with every query looked for on the thread
    std::shared_ptr<std::atomic<quint64>> m_findWanted = std::make_shared<std::atomic<quint64>>(0);
    std::vector<bool> m_match;  // per entry, while filtered
    QString m_matched;          // the folded query that m_match answers
    std::vector<qint32> m_rows; // entry of each row, while filtered
    std::vector<Mark> m_marks;  // per entry; empty: none known
    QVariant m_decorations[3];  // per Mark
    bool m_sorting = false;
    quint64 m_generation = 0; // changes with every sort asked for and every new list
    std::shared_ptr<std::atomic<quint64>> m_wanted; // read by the sort in flight
    QThreadPool m_pool;
};

} // namespace tarnvale
