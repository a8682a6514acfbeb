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

class DesktopBrowser final : public Browser {
public:
    void openUrl(const QString &url) override;
};

class DesktopDialogs final : public Dialogs {
public:
    void message(QWidget *parent, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
};

class DesktopSound final : public Sound {
public:
    void beep() override;
};

// The least width of a message box whose title is `title`, so that the window manager can
// show the title in full beside its buttons.
int boxMinimumWidth(const QString &title, const QFont &font);
// Where a box of `size` goes to stand centred over a window whose frame is `over`.
QPoint centredOver(const QRect &over, const QSize &size);

} // namespace tarnvale::platform
