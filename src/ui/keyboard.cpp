#include "ui/keyboard.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>

namespace tarnvale::keyboard {

namespace {
bool isOwnControl(const QWidget *widget)
{
    // Qt names the parts of a composite control (viewports, scroll bars) "qt_...".
    const QString name = widget->objectName();
    return !name.isEmpty() && !name.startsWith(QStringLiteral("qt_")) &&
           (widget->focusPolicy() & Qt::TabFocus);
}

// A popup menu as screen readers see it when it has a name of its own. The toolkit's own
// interface on this desktop names a popup by its current row, and would tell "--PC--"
// instead of what the popup is for; the row stays its value. Its rows are those of its list,
// as with the toolkit's own interface, whose parent the list names as the popup.
class NamedComboBox : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox) {}
    QString text(QAccessible::Text t) const override
    {
        QString current = box()->currentText();
        if (t == QAccessible::Value)
            return current;
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return current;
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &action) override
    {
        if (action == showMenuAction() || action == pressAction())
            box()->showPopup();
    }

private:
    QComboBox *box() const { return static_cast<QComboBox *>(widget()); }
};

// The popup's current row is the one selected in its list, also while the list is not shown,
// so that a screen reader reads which row is chosen from the rows themselves.
void selectCurrentRow(QComboBox *box)
{
    QItemSelectionModel *selection = box->view()->selectionModel();
    const QModelIndex current =
        box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
    if (current.isValid())
        selection->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect);
    else
        selection->clear();
}

// A read-only text field as screen readers see it: its text to read and select, and read-only.
// The toolkit's own interface reports a line edit as editable even when it is read-only.
class ReadOnlyLineEdit : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ReadOnlyLineEdit(QLineEdit *line) : QAccessibleWidget(line, QAccessible::EditableText)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = line()->isReadOnly();
        state.editable = !state.readOnly;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return line()->text();
        return QAccessibleWidget::text(t);
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The text, as a line edit shows it.
    void selection(int index, int *start, int *end) const override
    {
        *start = *end = 0;
        if (index == 0 && line()->hasSelectedText()) {
            *start = line()->selectionStart();
            *end = *start + int(line()->selectedText().size());
        }
    }
    int selectionCount() const override { return line()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { line()->deselect(); }
    void setSelection(int, int start, int end) override
    {
        line()->setSelection(start, end - start);
    }
    int cursorPosition() const override { return line()->cursorPosition(); }
    void setCursorPosition(int position) override { line()->setCursorPosition(position); }
    QString text(int start, int end) const override
    {
        return line()->text().mid(start, end - start);
    }
    int characterCount() const override { return int(line()->text().size()); }
    QRect characterRect(int offset) const override
    {
        // Where the text stands when it is not scrolled: good enough to point at a letter.
        const QFontMetrics metrics = line()->fontMetrics();
        const QString text = line()->text();
        const QRect area = line()->contentsRect().marginsRemoved(line()->textMargins());
        const int x = area.left() + 2 + metrics.horizontalAdvance(text.left(offset));
        const QRect local(x, area.center().y() - metrics.height() / 2,
                          metrics.horizontalAdvance(text.mid(offset, 1)), metrics.height());
        return QRect(line()->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return line()->cursorPositionAt(line()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int end) override
    {
        line()->setCursorPosition(end);
        line()->setCursorPosition(start);
    }
    QString attributes(int, int *start, int *end) const override
    {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    QLineEdit *line() const { return static_cast<QLineEdit *>(widget()); }
};

// A window of the program: the toolkit tells a plain widget as a filler, which a screen reader
// does not announce. The main window is the toolkit's own frame.
bool isDialogWindow(QObject *object)
{
    if (!object->isWidgetType() || qobject_cast<QMainWindow *>(object))
        return false;
    const auto *widget = static_cast<QWidget *>(object);
    return widget->isWindow() &&
           QByteArray(object->metaObject()->className()).startsWith("tarnvale::");
}

QAccessibleInterface *programInterfaces(const QString &, QObject *object)
{
    // Every popup: the interface is made, and kept, as soon as the popup is filled, before
    // its window names it.
    if (auto *box = qobject_cast<QComboBox *>(object)) {
        selectCurrentRow(box);
        QObject::connect(box, &QComboBox::currentIndexChanged, box,
                         [box] { selectCurrentRow(box); });
        QObject::connect(box->model(), &QAbstractItemModel::rowsInserted, box,
                         [box] { selectCurrentRow(box); });
        return new NamedComboBox(box);
    }
    if (isDialogWindow(object))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Dialog);
    // A field made read-only as its window makes it, before anything asks for its interface.
    if (auto *line = qobject_cast<QLineEdit *>(object); line && line->isReadOnly())
        return new ReadOnlyLineEdit(line);
    return nullptr;
}

bool isReadOnlyText(const QWidget *widget)
{
    if (auto *line = qobject_cast<const QLineEdit *>(widget))
        return line->isReadOnly();
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(widget))
        return plain->isReadOnly();
    if (auto *rich = qobject_cast<const QTextEdit *>(widget))
        return rich->isReadOnly();
    return false;
}
} // namespace

void installAccessibility()
{
    QAccessible::installFactory(programInterfaces);
}

QList<QWidget *> readingOrder(QWidget *window)
{
    struct Placed {
        QWidget *widget;
        QRect rect; // in the window's coordinates
    };
    QList<Placed> placed;
    for (QWidget *child : window->findChildren<QWidget *>()) {
        if (child->window() != window || !isOwnControl(child))
            continue;
        // Not inside another named control (a popup's line edit, a list's header).
        bool nested = false;
        for (QWidget *up = child->parentWidget(); up && up != window; up = up->parentWidget())
            nested = nested || isOwnControl(up);
        if (!nested)
            placed.append({child, QRect(child->mapTo(window, QPoint(0, 0)), child->size())});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed &a, const Placed &b) { return a.rect.top() < b.rect.top(); });

    QList<QWidget *> order;
    for (qsizetype start = 0; start < placed.size();) {
        const QRect first = placed[start].rect;
        qsizetype end = start + 1;
        while (end < placed.size() && placed[end].rect.center().y() <= first.bottom())
            ++end;
        std::stable_sort(
            placed.begin() + start, placed.begin() + end,
            [](const Placed &a, const Placed &b) { return a.rect.left() < b.rect.left(); });
        for (qsizetype i = start; i < end; ++i)
            order.append(placed[i].widget);
        start = end;
    }
    return order;
}

void orderTabs(QWidget *window)
{
    const QList<QWidget *> order = readingOrder(window);
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

QWidget *firstUseful(QWidget *window)
{
    for (QWidget *widget : readingOrder(window)) {
        if (widget->isEnabled() && !widget->isHidden() && !isReadOnlyText(widget))
            return widget;
    }
    return nullptr;
}

void name(QWidget *window, std::initializer_list<std::pair<const char *, QString>> names)
{
    for (const auto &[objectName, accessibleName] : names) {
        QWidget *widget = window->findChild<QWidget *>(QString::fromLatin1(objectName));
        Q_ASSERT_X(widget, "keyboard::name", objectName);
        if (widget)
            widget->setAccessibleName(accessibleName);
    }
}

} // namespace tarnvale::keyboard
