#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// What the program needs of the desktop, behind small interfaces. The program uses the real
// ones; tests install recording doubles (tests/support/fakeplatform.h). The machine() is
// real in the core library (machine.cpp); browser(), dialogs() and sound() need windows and
// are real in the UI library (desktop.cpp).
namespace tarnvale::platform {

class Browser {
public:
    virtual ~Browser() = default;
    // Hands the address to the user's web browser, exactly as given. `failed` runs on the GUI
    // thread when the desktop could not open it: at once when it has no way to open an address,
    // or a moment later when its opener gives up; never once the address has been opened.
    virtual void openUrl(const QString &url, std::function<void()> failed) = 0;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal message box with one button; returns when the user has dismissed it.
    virtual void message(QWidget *parent, const QString &text) = 0;
    // A modal question with the buttons Yes and No; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text) = 0;
    // A modal choice among buttons with these captions, the last of which cancels (as Escape
    // and the close box do); the index of the button chosen.
    virtual int choose(QWidget *parent, const QString &title, const QString &text,
                       const QStringList &buttons) = 0;
    // A modal box saying that the desktop could not open `url`, with the address as text to
    // select and a button that copies it to the clipboard.
    virtual void unopened(QWidget *parent, const QString &url) = 0;
    // The desktop's modal folder picker, titled `title` and opened at the folder `start`: the
    // folder the user chose, or empty when they cancelled (as a stand-in that never shows one
    // answers).
    virtual QString pickFolder(QWidget * /*parent*/, const QString & /*title*/,
                               const QString & /*start*/)
    {
        return {};
    }
};

class Sound {
public:
    virtual ~Sound() = default;
    virtual void beep() = 0;
};

class Machine {
public:
    virtual ~Machine() = default;
    // The machine's own network address, as text (dotted decimal for IPv4).
    virtual QString address() = 0;
    // The folder that holds the settings file.
    virtual QString appFolder() = 0;
    // The folder against which a relative download folder resolves: the settings file's
    // folder, unless the copy is an installed one.
    virtual QString downloadsBase() { return appFolder(); }
    // The folder of files the program keeps only to save a fetch (the last good mod lists):
    // "cache" in the settings file's folder, unless the copy is an installed one.
    virtual QString cacheFolder() { return appFolder() + QStringLiteral("/cache"); }
};

Browser &browser();
Dialogs &dialogs();

// Opens `url` in the web browser. When the desktop cannot, the user is told in the box of
// Dialogs::unopened, over `parent`, or over the window in front when `parent` has gone by then.
// Every address the program hands to the browser goes this way.
void openInBrowser(QWidget *parent, const QString &url);
Sound &sound();
Machine &machine();

// Replaces the services in use; a null pointer puts the real one back.
void install(Browser *browser, Dialogs *dialogs, Sound *sound, Machine *machine);

namespace detail {
// The replacements in use, read by the accessors; null where the real service is used.
struct Installed {
    Browser *browser = nullptr;
    Dialogs *dialogs = nullptr;
    Sound *sound = nullptr;
    Machine *machine = nullptr;
};
Installed &installed();
} // namespace detail

} // namespace tarnvale::platform
