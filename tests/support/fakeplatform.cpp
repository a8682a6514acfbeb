#include "support/fakeplatform.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

FakePlatform::FakePlatform()
{
    tarnvale::platform::install(this, this, this, this);
}

FakePlatform::~FakePlatform()
{
    tarnvale::platform::install(nullptr, nullptr, nullptr, nullptr);
}

void FakePlatform::openUrl(const QString &url, std::function<void()> failed)
{
    opened.append(url);
    switch (browserState) {
    case BrowserState::Opens:
        break;
    case BrowserState::Missing:
        failed();
        break;
    case BrowserState::FailsLater:
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(failed));
        break;
    }
}

void FakePlatform::unopened(QWidget *parent, const QString &url)
{
    notOpened.append(url);
    notOpenedOver.append(parent ? parent->window()->objectName() : QString());
    if (whileModal)
        whileModal(url);
}

void FakePlatform::message(QWidget *parent, const QString &text)
{
    messages.append(text);
    messagesOver.append(parent ? parent->window()->objectName() : QString());
    if (whileModal)
        whileModal(text);
}

bool FakePlatform::question(QWidget *, const QString &title, const QString &text)
{
    questions.append(title + QStringLiteral(": ") + text);
    if (whileModal)
        whileModal(text);
    return answers.isEmpty() ? false : answers.takeFirst();
}

QString FakePlatform::pickFolder(QWidget *parent, const QString &title, const QString &start)
{
    folderPickers.append(title + QStringLiteral(": ") + start);
    folderPickersOver.append(parent ? parent->window()->objectName() : QString());
    if (whileModal)
        whileModal(title);
    return pickedFolder;
}

int FakePlatform::choose(QWidget *, const QString &title, const QString &text,
                         const QStringList &buttons)
{
    choices.append(title + QStringLiteral(": ") + text + QStringLiteral(" [") + buttons.join(u'|') +
                   u']');
    if (whileModal)
        whileModal(text);
    return chosen.isEmpty() ? int(buttons.size() - 1) : chosen.takeFirst();
}

void FakePlatform::beep()
{
    ++beeps;
}

QString FakePlatform::address()
{
    return ip;
}

QString FakePlatform::appFolder()
{
    return appDir;
}
