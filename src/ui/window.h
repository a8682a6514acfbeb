#pragma once

#include "platform/desktop.h"
#include "ui/keyboard.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QWidget>
#include <type_traits>

namespace tarnvale {

// Base of every window of the program: a fixed-size top-level window with a close and a
// minimise box that is destroyed when it closes. A closed window is gone at once for the
// accessors, even though Qt deletes it a little later from the event loop.
//
// Every window but the main one belongs to the window that opens it, its owner (the main
// window): a dialog of its owner for the window manager, so it has no task-bar entry of its
// own and stays with it, opened centred over it and wholly on the screen that holds it.
//
// From the keyboard: Tab visits the controls in reading order, the first useful control has
// the keyboard when the window first shows, and Escape closes every window but the main one
// exactly as its close box does (closing the main window would end the program).
template <class Base> class Window : public Base {
public:
    explicit Window(QWidget *owner = nullptr) : Base(owner)
    {
        this->setAttribute(Qt::WA_DeleteOnClose);
        constexpr bool isMain = std::is_base_of_v<QMainWindow, Base>;
        this->setWindowFlags((isMain ? Qt::Window : Qt::Dialog) | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                             Qt::WindowCloseButtonHint);
        if constexpr (!isMain) {
            auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
            escape->setContext(Qt::WindowShortcut);
            QObject::connect(escape, &QShortcut::activated, this, [this] { this->close(); });
        }
    }

    // Puts the window in front of the user with the keyboard: shown, restored if minimised,
    // raised and made the active window.
    void present()
    {
        this->setWindowState(this->windowState() & ~Qt::WindowMinimized);
        this->show();
        this->raise();
        this->activateWindow();
    }

    bool isClosed() const { return m_closed; }

protected:
    void showEvent(QShowEvent *event) override
    {
        Base::showEvent(event);
        if (!event->spontaneous() && !m_shown) {
            m_shown = true;
            placeOverOwner();
            keyboard::orderTabs(this);
            if (QWidget *first = keyboard::firstUseful(this))
                first->setFocus(Qt::ActiveWindowFocusReason);
        }
    }

    void closeEvent(QCloseEvent *event) override
    {
        Base::closeEvent(event);
        if (event->isAccepted())
            m_closed = true;
    }

private:
    // Before the window reaches the screen, when its frame is not known yet: the window
    // manager draws it as it draws the owner's.
    void placeOverOwner()
    {
        const QWidget *owner = this->parentWidget() ? this->parentWidget()->window() : nullptr;
        if (!owner || !owner->isVisible())
            return;
        const QSize frame = this->size() + owner->frameGeometry().size() - owner->geometry().size();
        const QScreen *screen = owner->screen();
        this->move(platform::placedOver(owner->frameGeometry(), frame,
                                        screen ? screen->availableGeometry() : QRect()));
    }

    bool m_closed = false;
    bool m_shown = false;
};

// A window's objectName is its class's own name, without the namespace (main, dlwindow),
// as every control's is its own name. Called from the window's constructor, where the object
// already answers with its own class.
inline void nameAfterClass(QObject *window)
{
    QString name = QString::fromLatin1(window->metaObject()->className());
    name.remove(0, name.lastIndexOf(u':') + 1);
    window->setObjectName(name);
}

// A window watched across a modal box, which runs the event loop: meanwhile the user may close
// the window, or an event may delete it. What the handler does after the box depends on it.
template <class W> class AfterModal {
public:
    explicit AfterModal(W *window) : m_window(window) {}
    // The window has not been deleted.
    bool exists() const { return !m_window.isNull(); }
    // The window has been neither deleted nor closed.
    bool open() const { return exists() && !m_window->isClosed(); }

private:
    QPointer<W> m_window;
};

// The accessors: one per window class, named after it and declared in that window's own
// header, each returns the open window of that class, shown or hidden, or creates one.
// Creating a window shows it and runs its opening steps; reaching an existing one touches
// nothing.
namespace instance {
// The open instance of W, or a new one belonging to `owner` (none for the main window), which
// shows itself on creation.
template <class W> W *openOrCreate(QWidget *owner = nullptr)
{
    static QPointer<W> open;
    if (!open || open->isClosed()) {
        open = new W(owner);
        open->show();
    }
    return open;
}
} // namespace instance

} // namespace tarnvale
