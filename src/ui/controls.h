#pragma once

#include "platform/httprequest.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QWidget>
#include <algorithm>

// Placing controls the way every window of the program does: a named child at a fixed
// position and size in its window's content area.
namespace tarnvale::controls {

template <class W>
W *place(QWidget *parent, const char *name, int left, int top, int width, int height)
{
    auto *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// A push button that Return or Enter presses while it has the keyboard, as Space does. It is
// never a default button: no window of the program has one, so Return in a text field
// presses nothing.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const bool plain =
            event->modifiers() == Qt::NoModifier ||
            (event->key() == Qt::Key_Enter && event->modifiers() == Qt::KeypadModifier);
        if (enter && plain) {
            if (!event->isAutoRepeat())
                click();
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

inline QPushButton *button(QWidget *parent, const char *name, const QString &caption, int left,
                           int top, int width, int height)
{
    QPushButton *b = place<PushButton>(parent, name, left, top, width, height);
    b->setText(caption);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// A caption: plain text, by default at the left and centred vertically.
inline QLabel *label(QWidget *parent, const char *name, const QString &text, int left, int top,
                     int width, int height,
                     Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto *l = place<QLabel>(parent, name, left, top, width, height);
    l->setText(text);
    l->setAlignment(alignment);
    return l;
}

// A check box whose caption is widened to fit (fitCaption below).
QCheckBox *checkBox(QWidget *parent, const char *name, const QString &caption, int left, int top,
                    int width, int height);

// A sunken horizontal line.
inline QFrame *separator(QWidget *parent, const char *name, int left, int top, int width,
                         int height)
{
    auto *line = place<QFrame>(parent, name, left, top, width, height);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A window's request object, named, with its reply handler and, when given, its failure
// handler connected.
template <class W>
platform::HttpRequest *request(W *window, const char *name,
                               void (W::*pageReceived)(const platform::HttpReply &),
                               void (W::*error)(int) = nullptr)
{
    auto *socket = new platform::HttpRequest(window);
    socket->setObjectName(QString::fromLatin1(name));
    QObject::connect(socket, &platform::HttpRequest::pageReceived, window, pageReceived);
    if (error)
        QObject::connect(socket, &platform::HttpRequest::error, window, error);
    return socket;
}

// The windows laid out to the pixel for a small system font take that font, so that their
// captions are not cut off or run into each other at the desktop's larger default.
inline void useLayoutFont(QWidget *window)
{
    QFont small = window->font();
    small.setPixelSize(10);
    window->setFont(small);
}

// Widens a caption that the desktop's font draws wider than its place allows, so that it is
// not cut off; its left edge stays, or its right edge when it stands against the control it
// names.
inline void fitCaption(QWidget *widget, bool keepRightEdge = false)
{
    const int needed = widget->sizeHint().width();
    QRect rect = widget->geometry();
    if (needed <= rect.width())
        return;
    if (keepRightEdge)
        rect.setLeft(std::max(0, rect.right() + 1 - needed));
    else
        rect.setWidth(needed);
    widget->setGeometry(rect);
}

inline QCheckBox *checkBox(QWidget *parent, const char *name, const QString &caption, int left,
                           int top, int width, int height)
{
    auto *box = place<QCheckBox>(parent, name, left, top, width, height);
    box->setText(caption);
    fitCaption(box);
    return box;
}

} // namespace tarnvale::controls
