/*
 * Runs one mod download in a small window. start checks the file name and what already lies at the
 * target, asks the user when needed, then hands the mod to a download::Download, whose progress,
 * reconnecting, target-taken and finished signals drive the bar, caption, title and closing
 * messages. m_generation counts calls to start; every handler that shows a modal dialog first
 * notes it and an AfterModal guard, and afterwards goes on only if the window still exists and no
 * newer start came meanwhile. Closing or destroying the window cancels the transfer.
 */
#include "downloads/dlwindow.h"

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/sizes.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>

namespace tarnvale {

using controls::place;

namespace {

// Shared by the constructor and download_Reconnecting, so the caption returns to exactly this
// text.
const QString downloadingText = QStringLiteral("Downloading...");

// Two sizes that differ, never in the same words: in bytes, grouped, when the short forms agree.
QPair<QString, QString> twoSizes(qint64 one, qint64 other)
{
    QString a = platform::sizeText(one), b = platform::sizeText(other);
    // Equal short forms would make "X arrived where the catalogue lists X"; the exact counts then
    // apply, e.g. "1,048,576 bytes" against "1,048,577 bytes".
    if (a == b) {
        // A fixed locale, so the grouping does not follow the user's system settings.
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        a = english.toString(one) + QStringLiteral(" bytes");
        b = english.toString(other) + QStringLiteral(" bytes");
    }
    return {a, b};
}

} // namespace

dlwindow::dlwindow(QWidget *parent) : Window<QWidget>(parent)
{
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Download :: "));
    setFixedSize(300, 102);
    controls::useLayoutFont(this);

    StaticText1 = controls::label(this, "StaticText1", downloadingText, 109, 30, 71, 20);
    controls::fitCaption(StaticText1);

    pbar = place<QProgressBar>(this, "pbar", 20, 49, 260, 20);
    // The bar counts percent; download_Progress feeds it.
    pbar->setRange(0, 100);
    pbar->setValue(0);
    pbar->setTextVisible(false);

    EditField1 = place<QLineEdit>(this, "EditField1", 44, 71, 161, 22);
    EditField1->setReadOnly(true);
    EditField1->setFrame(true);

    dlstop = controls::button(this, "dlstop", QStringLiteral("Cancel"), 210, 72, 49, 20);
    connect(dlstop, &QPushButton::clicked, this, &dlwindow::dlstop_Action);

    // Owned through its Qt parent; socket is its request, read only for the address in failure
    // texts.
    m_download = new download::Download(this);
    socket = m_download->request();
    connect(m_download, &download::Download::progress, this, &dlwindow::download_Progress);
    connect(m_download, &download::Download::reconnectingChanged, this,
            &dlwindow::download_Reconnecting);
    connect(m_download, &download::Download::finished, this, &dlwindow::download_Finished);
    connect(m_download, &download::Download::targetTaken, this, &dlwindow::download_TargetTaken);

    // Screen readers: the bar by the caption above it; the file name field has no label.
    keyboard::name(this, {{"pbar", QStringLiteral("Downloading...")},
                          {"EditField1", QStringLiteral("File name")}});
}

dlwindow::~dlwindow()
{
    // Cancels here as well as in closeEvent, since a window can be destroyed without being closed.
    m_download->cancel();
}

void dlwindow::setRetryWaits(const std::array<int, download::Resumption::maxRetries> &waitsMs)
{
    m_download->setRetryWaits(waitsMs);
}

bool dlwindow::isReconnecting() const
{
    return m_download->isReconnecting();
}

const Mod &dlwindow::requestedMod() const
{
    return m_download->mod();
}

QString dlwindow::serviceAddress() const
{
    return platform::serviceAddress(socket->url());
}

void dlwindow::start(const Mod &mod)
{
    if (!download::isSafeFileName(mod.file)) {
        // Refused before anything else: a transfer already running here goes on.
        const bool running = m_download->isRunning();
        platform::dialogs().message(
            this, QStringLiteral("The file name \"%1\" given by the catalogue cannot be saved in "
                                 "the download folder, so it was not downloaded.")
                      .arg(mod.file));
        if (!running)
            close();
        return;
    }
    // Raised before any question, so an earlier start or handler still waiting on a dialog sees
    // its generation is stale and stops.
    ++m_generation;
    const quint64 generation = m_generation;
    const QString folder =
        download::resolveFolder(platform::machine().downloadsBase(), App()->dlto);
    // Another file of this name is never replaced without asking.
    QString saveAs;
    // Stays true after a Same or Other answer to go ahead, letting Download overwrite the file the
    // user agreed to replace.
    bool replace = true;
    const AfterModal self(this);
    // The existing file is compared with the catalogue's check, which picks between the "download
    // again" and the "replace or keep both" questions.
    switch (download::existingAt(folder + u'/' + mod.file, mod.check)) {
    case download::Existing::None:
        replace = false; // nor one that appears while the file arrives
        break;
    case download::Existing::Same:
        if (!platform::dialogs().question(
                this, QStringLiteral("Download"),
                QStringLiteral("You already have %1 in %2: it is the file the catalogue lists. "
                               "Download it again?")
                    .arg(mod.file, QDir::toNativeSeparators(folder)))) {
            // Closes only when nothing else now runs here; a transfer started meanwhile keeps the
            // window.
            if (self.exists() && m_generation == generation && !m_download->isRunning())
                close();
            return;
        }
        break;
    case download::Existing::Other: {
        // Button index: 0 Replace, 1 Keep Both; any other value is treated as Cancel.
        const int choice = askSameName(folder, mod.file);
        if (!self.exists() || m_generation != generation)
            return; // closed, or another Download pressed, while the question was up
        if (choice == 1) {
            // Reserved at once: another copy keeping both takes the next number.
            saveAs = download::reserveFreeName(folder, mod.file);
            // Empty means no free name could be reserved in the folder.
            if (saveAs.isEmpty()) {
                tellAndClose(QStringLiteral("Could not save %1 under another name in \"%2\".")
                                 .arg(mod.file, QDir::toNativeSeparators(folder)));
                return;
            }
        } else if (choice != 0) {
            // Cancel leaves a transfer that was already running untouched.
            if (!m_download->isRunning())
                close();
            return;
        }
        break;
    }
    }
    // After a None no dialog was shown, so this check passes; after Same or Other it catches a
    // close or a newer start during the question.
    if (!self.exists() || m_generation != generation) {
        // Closed, or another Download pressed, while the question was up.
        return;
    }
    // Shows the name the file will be saved under, which differs from the catalogue's on Keep
    // Both.
    EditField1->setText(saveAs.isEmpty() ? mod.file : saveAs);
    m_folder = folder;
    // saveAs empty means the catalogue's name; replace says whether a file already there may be
    // overwritten.
    m_download->start(mod, folder, saveAs, replace);
}

int dlwindow::askSameName(const QString &folder, const QString &file)
{
    // The name shown for Keep Both is worked out here, before the answer; the one reserved on Keep
    // Both is taken afterwards.
    return platform::dialogs().choose(
        this, QStringLiteral("Download"),
        QStringLiteral("%1 already exists in %2. Replace it with the download, or keep both "
                       "(the download saved as %3)?")
            .arg(file, QDir::toNativeSeparators(folder), download::freeName(folder, file)),
        {QStringLiteral("Replace"), QStringLiteral("Keep Both"), QStringLiteral("Cancel")});
}

// A file appeared at the name while the download arrived: the same question as at the start.
void dlwindow::download_TargetTaken(const QString &path)
{
    // Same guard as in start: the answer counts only for the transfer that asked.
    const quint64 generation = m_generation;
    const AfterModal self(this);
    const QFileInfo target(path);
    const int choice = askSameName(target.path(), target.fileName());
    if (!self.exists() || m_generation != generation)
        return;
    using Taken = download::Download::Taken;
    // Any answer other than 0 or 1 cancels the transfer.
    m_download->saveTaken(choice == 0   ? Taken::Replace
                          : choice == 1 ? Taken::KeepBoth
                                        : Taken::Cancel);
    // After a cancel the window closes, unless it was closed or restarted during saveTaken.
    if (choice != 0 && choice != 1 && self.exists() && m_generation == generation)
        close();
}

void dlwindow::download_Progress(qint64 received, qint64 total)
{
    // No figure without a total; an unchanged percent is dropped, so m_shownPercent always holds
    // what the title shows.
    const std::optional<int> percent = download::progressPercent(received, total);
    if (!percent || *percent == m_shownPercent)
        return; // no total: bar and title stay; same figure: nothing to repaint
    m_shownPercent = *percent;
    // Above its maximum the bar shows full; the title the computed number.
    pbar->setValue(qBound(0, *percent, pbar->maximum()));
    // Keeps the reconnecting suffix set by download_Reconnecting while a drop lasts.
    setWindowTitle(isReconnecting() ? usualTitle() + QStringLiteral(" (reconnecting)")
                                    : usualTitle());
}

void dlwindow::download_Finished(const download::Outcome &outcome)
{
    using download::Outcome;
    // The catalogue's name, even when the file is saved under another.
    const QString &file = requestedMod().file;
    const QString stopped = QStringLiteral("The download of %1 stopped; nothing was saved.");
    switch (outcome.kind) {
    case Outcome::FileFailure:
        tellAndClose(outcome.reason);
        return;
    case Outcome::NetworkFailure:
        // Says how much a resume would start from when part of the file was kept, otherwise that
        // nothing was saved.
        tellAndClose(platform::failureText(outcome.code, socket->url()) + u'\n' +
                     (outcome.kept > 0 ? keptText(outcome) : stopped.arg(file)));
        return;
    case Outcome::Busy:
        tellAndClose(QStringLiteral("%1 is being downloaded into \"%2\" by another copy of the "
                                    "program. Nothing was changed; when that download ends, "
                                    "press Download again if the file is still missing.")
                         .arg(file, QDir::toNativeSeparators(m_folder)));
        return;
    case Outcome::Refused:
        // A zero code means no failure to name, so the text instead blames the service for not
        // sending the rest.
        tellAndClose((outcome.code != 0
                          ? platform::failureText(outcome.code, socket->url())
                          : QStringLiteral("The catalogue service at %1 did not send the rest of "
                                           "%2 that was asked for.")
                                .arg(serviceAddress(), file)) +
                     u'\n' + stopped.arg(file));
        return;
    case Outcome::Missing:
        // Not the browser: it would fetch the same missing file.
        tellAndClose(QStringLiteral("The catalogue lists %1, but the file is missing from the "
                                    "catalogue service at %2 (Error: 404). Nothing was saved.\n"
                                    "Report > Broken Link tells the catalogue.")
                         .arg(file, serviceAddress()));
        return;
    case Outcome::TooLong:
        // Dereferences the check, so this outcome is taken to come only for a mod whose entry
        // lists one; the same holds for NoRoom and Differs.
        tellAndClose(QStringLiteral("The catalogue service at %1 sent more of %2 than the "
                                    "catalogue lists (%3).\n")
                         .arg(serviceAddress(), file,
                              platform::sizeText(qint64(requestedMod().check->size))) +
                     stopped.arg(file));
        return;
    case Outcome::NoRoom:
        tellAndClose(QStringLiteral("There is not enough room for %1 in \"%2\": the catalogue "
                                    "lists it at %3, and %4 is free. Nothing was downloaded.")
                         .arg(file, QDir::toNativeSeparators(m_folder),
                              platform::sizeText(qint64(requestedMod().check->size)),
                              platform::sizeText(outcome.room)));
        return;
    case Outcome::CutShort:
        // A kept part can be resumed, so the message says so before offering the browser.
        if (outcome.kept > 0) {
            offerBrowser(QStringLiteral("Error! The download of %1 was cut short.\n").arg(file) +
                         keptText(outcome) +
                         QStringLiteral("\nWould you like to use your browser to download this "
                                        "file instead?"));
            return;
        }
        offerBrowser(QStringLiteral("Error! The download of %1 was cut short: %2 arrived. "
                                    "Would you like to use your browser to download this file?")
                         .arg(file, platform::partOfText(outcome.size, outcome.expected)));
        return;
    case Outcome::Differs: {
        const qint64 listed = qint64(requestedMod().check->size);
        // Different sizes never read alike, e.g. two that round to the same short form.
        const auto [got, expected] = twoSizes(outcome.size, listed);
        // Equal sizes leave the checksum as the only difference.
        const QString how =
            outcome.size != listed
                ? QStringLiteral("%1 arrived where the catalogue lists %2").arg(got, expected)
                : QStringLiteral("its SHA-256 checksum is not the one the catalogue lists");
        tellAndClose(QStringLiteral("The download of %1 differs from the file the catalogue "
                                    "lists: %2. Nothing was saved.\nThe catalogue's link for this "
                                    "mod may be broken; Report > Broken Link tells the catalogue.")
                         .arg(file, how));
        return;
    }
    // Only these two reach the code below; every other case has returned.
    case Outcome::ErrorPage:
    case Outcome::Kept:
        break;
    }

    // Said only of a reply that was a success: an error status is never "done".
    const bool success = outcome.status >= 200 && outcome.status <= 299;
    // A kept file gets a Show in Folder choice; the else branch can only be an ErrorPage whose
    // status was a success.
    if (App()->alertdl && outcome.kind == Outcome::Kept) {
        const quint64 generation = m_generation;
        const AfterModal self(this);
        const int choice = platform::dialogs().choose(
            this, QCoreApplication::applicationName(),
            QStringLiteral("Your download is done (%1 kb) Scanning for errors...")
                .arg(download::kilobytes(outcome.size)),
            {QStringLiteral("Show in Folder"), QStringLiteral("OK")});
        if (!self.exists() || m_generation != generation)
            return;
        if (choice == 0) {
            // The desktop's file manager, on the folder that holds the file.
            platform::openInBrowser(
                this, QUrl::fromLocalFile(QFileInfo(outcome.path).absolutePath()).toString());
            // Opening may show a failure box, during which the window can be closed or restarted.
            if (!self.exists() || m_generation != generation)
                return;
        }
    } else if (App()->alertdl && success) {
        const quint64 generation = m_generation;
        const AfterModal self(this);
        platform::dialogs().message(
            this, QStringLiteral("Your download is done (%1 kb) Scanning for errors...")
                      .arg(download::kilobytes(outcome.size)));
        // A Download pressed meanwhile has started another transfer in this window, which
        // then owns it.
        if (!self.exists() || m_generation != generation)
            return;
    }
    // Reached after any done message, so a 2xx error page is both reported done and offered to the
    // browser.
    if (outcome.kind == Outcome::ErrorPage) {
        offerBrowser(QStringLiteral("Error! The server seems to have sent back a 404 or 400 "
                                    "error, would you like to use your browser to download this "
                                    "file?"));
        return;
    }
    close();
}

void dlwindow::offerBrowser(const QString &question)
{
    const quint64 generation = m_generation;
    const AfterModal self(this);
    // The Yes answer is used only while this window still runs the same transfer.
    const bool yes = platform::dialogs().question(this, QStringLiteral("Error!"), question);
    if (!self.exists() || m_generation != generation)
        return;
    if (yes) {
        // A browser that cannot be opened is told in a box, while which anything may happen.
        platform::openInBrowser(this, requestedMod().downloadUrl());
        if (!self.exists() || m_generation != generation)
            return;
    }
    close();
}

// What a download that gave up kept, in the words of the mod's file and its folder: the part
// file is the program's own business.
QString dlwindow::keptText(const download::Outcome &outcome) const
{
    // Example: one byte kept reads "is kept", any other count "are kept"; partOfText gives the
    // amount against the expected size.
    return QStringLiteral("%1 arrived and %2 kept in \"%3\": pressing Download again for %4 "
                          "resumes it from there.")
        .arg(platform::partOfText(outcome.kept, outcome.expected),
             outcome.kept == 1 ? QStringLiteral("is") : QStringLiteral("are"),
             QDir::toNativeSeparators(m_folder), requestedMod().file);
}

QString dlwindow::usualTitle() const
{
    const QString title = QStringLiteral("Download :: ");
    // Below zero means no percent shown yet: "Download :: "; with 42, "Download :: 42%".
    return m_shownPercent < 0 ? title : title + QString::number(m_shownPercent) + u'%';
}

// From a drop until a reply comes again, the caption and the title say so; then they go back
// to their usual texts.
void dlwindow::download_Reconnecting(bool on)
{
    StaticText1->setText(on ? QStringLiteral("Reconnecting...") : downloadingText);
    // Refits the caption, since the two texts differ in length.
    controls::fitCaption(StaticText1);
    setWindowTitle(on ? usualTitle() + QStringLiteral(" (reconnecting)") : usualTitle());
}

void dlwindow::tellAndClose(const QString &text)
{
    const quint64 generation = m_generation;
    const AfterModal self(this);
    // Modal: the window may be closed or restarted while it shows, hence the check before closing.
    platform::dialogs().message(this, text);
    if (self.exists() && m_generation == generation)
        close();
}

void dlwindow::dlstop_Action()
{
    // Closing goes through closeEvent, which cancels the transfer.
    close();
}

void dlwindow::showEvent(QShowEvent *event)
{
    Window<QWidget>::showEvent(event);
    // Focus goes to the file name only when the program shows the window, not on a show the system
    // sends.
    if (!event->spontaneous())
        EditField1->setFocus(Qt::ActiveWindowFocusReason);
}

void dlwindow::closeEvent(QCloseEvent *event)
{
    // Cancelled before the base class handles the close, so no transfer outlives a closed window.
    m_download->cancel();
    Window<QWidget>::closeEvent(event);
}

} // namespace tarnvale
