#pragma once

#include "platform/platform.h"

#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

// Recording doubles of the desktop services, installed for the life of the object. Modal
// boxes return at once: a message is recorded, a question takes the next scripted answer.
class FakePlatform final : public tarnvale::platform::Browser,
                           public tarnvale::platform::Dialogs,
                           public tarnvale::platform::Sound,
                           public tarnvale::platform::Machine {
public:
    FakePlatform();
    ~FakePlatform() override;

    void openUrl(const QString &url, std::function<void()> failed) override;
    void message(QWidget *parent, const QString &text) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    int choose(QWidget *parent, const QString &title, const QString &text,
               const QStringList &buttons) override;
    void unopened(QWidget *parent, const QString &url) override;
    QString pickFolder(QWidget *parent, const QString &title, const QString &start) override;
    void beep() override;
    QString address() override;
    QString appFolder() override;

    // What the browser does with an address: opens it; there is none, and the desktop says so
    // at once; or the desktop's opener gives up a moment later, from the event loop.
    enum class BrowserState { Opens, Missing, FailsLater };
    BrowserState browserState = BrowserState::Opens;

    QStringList opened;    // URLs handed to the browser, whether it opened them or not
    QStringList notOpened; // URLs shown in the box that says they could not be opened
    // The window each of those boxes stood over, by its object name; empty for none.
    QStringList notOpenedOver;
    QStringList messages; // texts of message boxes, in order
    // The window each message box stood over, by its object name; empty for none.
    QStringList messagesOver;
    QStringList questions; // "title: text" of question boxes, in order
    // "title: start folder" of folder pickers, in order, and the window each stood over.
    QStringList folderPickers;
    QStringList folderPickersOver;
    QString pickedFolder; // what the folder pickers answer; empty: the user cancelled
    int beeps = 0;
    QList<bool> answers; // answers to the next questions; No once they run out
    // "title: text [first|second|...]" of choice boxes, in order
    QStringList choices;
    QList<int> chosen; // buttons chosen in the next choice boxes; the cancelling one after
    // Runs while a message or question box is "on screen", to look at the state then.
    std::function<void(const QString &text)> whileModal;

    QString ip = QStringLiteral("192.0.2.10");
    QTemporaryDir folder;           // a fresh folder for each test
    QString appDir = folder.path(); // the application's folder; may point elsewhere
};
