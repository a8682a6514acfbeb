#pragma once

#include "platform/machine.h"
#include "platform/platform.h"

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

// The real services of a desktop session that need windows: the browser, message boxes and
// the beep. The machine is in machine.h.
namespace tarnvale::platform {

// Hands addresses to the desktop's opener, xdg-open, and watches it for a while: it exits with
// an error when it finds no browser. Without xdg-open, Qt looks for a browser itself.
class DesktopBrowser final : public Browser {
public:
    void openUrl(const QString &url, std::function<void()> failed) override;

    // How long the opener is watched. It may run as long as the browser it started, whose
    // exit says nothing about the address; after this its end is no longer heard.
    static constexpr int watchMs = 15000;
};

class DesktopDialogs final : public Dialogs {
public:
    void message(QWidget *parent, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    int choose(QWidget *parent, const QString &title, const QString &text,
               const QStringList &buttons) override;
    void unopened(QWidget *parent, const QString &url) override;
    QString pickFolder(QWidget *parent, const QString &title, const QString &start) override;
};

class DesktopSound final : public Sound {
public:
    void beep() override;
};

// The least width of a message box whose title is `title`, so that the window manager can
// show the title in full beside its buttons.
int boxMinimumWidth(const QString &title, const QFont &font);
// Where a window whose frame is of `size` goes to stand centred over a window whose frame is
// `over`, moved as little as needed to stand wholly inside `screen` (its top left corner
// inside it when it is larger than the screen).
QPoint placedOver(const QRect &over, const QSize &size, const QRect &screen);

} // namespace tarnvale::platform
