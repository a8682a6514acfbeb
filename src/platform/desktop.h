#pragma once

#include "platform/machine.h"
#include "platform/platform.h"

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

} // namespace tarnvale::platform
