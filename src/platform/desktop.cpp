#include "platform/desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

namespace tarnvale::platform {

void DesktopBrowser::openUrl(const QString &url)
{
    // Tolerant mode keeps the address as the catalogue wrote it; the browser gets the text.
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

namespace {
// Runs a message box. It lives on the heap: its parent window may be closed and deleted while
// the box is up (a transfer ends meanwhile), and then takes the box with it.
int runBox(QMessageBox::Icon icon, const QString &title, const QString &text,
           QMessageBox::StandardButtons buttons, QWidget *parent)
{
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    const int answer = box->exec();
    delete box.data();
    return answer;
}
} // namespace

void DesktopDialogs::message(QWidget *parent, const QString &text)
{
    runBox(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
           parent);
}

bool DesktopDialogs::question(QWidget *parent, const QString &title, const QString &text)
{
    return runBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent) ==
           QMessageBox::Yes;
}

void DesktopSound::beep()
{
    QApplication::beep();
}

namespace {
template <class Real, class Interface> Interface &pick(Interface *replacement)
{
    static Real real;
    return replacement ? *replacement : real;
}
} // namespace

Browser &browser()
{
    return pick<DesktopBrowser>(detail::installed().browser);
}
Dialogs &dialogs()
{
    return pick<DesktopDialogs>(detail::installed().dialogs);
}
Sound &sound()
{
    return pick<DesktopSound>(detail::installed().sound);
}

} // namespace tarnvale::platform
