#pragma once

#include "ui/keyboard.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QPointer>
#include <QShortcut>
#include <QShowEvent>
#include <QWidget>
#include <type_traits>

namespace tarnvale {

// Base of every window of the program: a fixed-size top-level window with a close and a
// minimise box that is destroyed when it closes. A closed window is gone at once for the
// accessors, even though Qt deletes it a little later from the event loop.
//
// From the keyboard: Tab visits the controls in reading order, the first useful control has
// the keyboard when the window first shows, and Escape closes every window but the main one
// exactly as its close box does (closing the main window would end the program).
template <class Base> class Window : public Base {
public:
    explicit Window(QWidget *parent = nullptr) : Base(parent)
    {
        this->setAttribute(Qt::WA_DeleteOnClose);
        this->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
        if constexpr (!std::is_base_of_v<QMainWindow, Base>) {
            auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
            escape->setContext(Qt::WindowShortcut);
            QObject::connect(escape, &QShortcut::activated, this, [this] { this->close(); });
        }
    }
    bool isClosed() const { return m_closed; }

protected:
    void showEvent(QShowEvent *event) override
    {
        Base::showEvent(event);
        if (!event->spontaneous() && !m_shown) {
            m_shown = true;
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
// The open instance of W, or a new one with the given parent, which shows itself on creation.
template <class W> W *openOrCreate(QWidget *parent = nullptr)
{
    static QPointer<W> open;
    if (!open || open->isClosed()) {
        open = new W(parent);
        open->show();
    }
    return open;
}
} // namespace instance

} // namespace tarnvale
