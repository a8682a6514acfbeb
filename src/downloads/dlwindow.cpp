#include "downloads/dlwindow.h"

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/sizes.h"
#include "ui/application.h"
#include "ui/controls.h"
#include "ui/keyboard.h"

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

namespace tarnvale {

using controls::place;

namespace {

const QString downloadingText = QStringLiteral("Downloading...");

// Two sizes that differ, never in the same words: in bytes, grouped, when the short forms agree.
QPair<QString, QString> twoSizes(qint64 one, qint64 other)
{
    QString a = platform::sizeText(one), b = platform::sizeText(other);
    if (a == b) {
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
    pbar->setRange(0, 100);
    pbar->setValue(0);
    pbar->setTextVisible(false);

    EditField1 = place<QLineEdit>(this, "EditField1", 44, 71, 161, 22);
    EditField1->setReadOnly(true);
    EditField1->setFrame(true);

    dlstop = controls::button(this, "dlstop", QStringLiteral("Cancel"), 210, 72, 49, 20);
    connect(dlstop, &QPushButton::clicked, this, &dlwindow::dlstop_Action);

    socket =
        controls::request(this, "socket", &dlwindow::socket_PageReceived, &dlwindow::socket_Error);
    socket->setKeepBody(false); // the body comes piece by piece and goes straight to disk
    connect(socket, &platform::HttpRequest::headReceived, this, &dlwindow::socket_HeadReceived);
    connect(socket, &platform::HttpRequest::receiveProgress, this,
            &dlwindow::socket_ReceiveProgress);

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &dlwindow::retry);

    // Screen readers: the bar by the caption above it; the file name field has no label.
    keyboard::name(this, {{"pbar", QStringLiteral("Downloading...")},
                          {"EditField1", QStringLiteral("File name")}});
}

dlwindow::~dlwindow()
{
    abandon();
}

QString dlwindow::link() const
{
    return m_mod.downloadUrl();
}

void dlwindow::abandon()
{
    m_retryTimer.stop();
    socket->close();
    m_part.discard();
    m_sniffer.reset();
}

void dlwindow::setRetryWaits(const std::array<int, download::Resumption::maxRetries> &waitsMs)
{
    m_retryWaits = waitsMs;
}

void dlwindow::start(const Mod &mod)
{
    const bool running = socket->isActive();
    if (!download::isSafeFileName(mod.file)) {
        // Refused before anything else: a transfer already running here goes on.
        platform::dialogs().message(
            this, QStringLiteral("The file name \"%1\" given by the catalogue cannot be saved in "
                                 "the download folder, so it was not downloaded.")
                      .arg(mod.file));
        if (!running)
            close();
        return;
    }
    ++m_generation;
    abandon();
    showReconnecting(false);
    m_mod = mod;
    m_resume = download::Resumption(m_retryWaits);
    const QString folder =
        download::resolveFolder(platform::machine().downloadsBase(), App()->dlto);
    // Hashed only when there is something to compare the hash with.
    if (!m_part.open(folder, m_mod.file, m_mod.check.has_value())) {
        failWith(m_part.reason());
        return;
    }
    socket->get(link());
    EditField1->setText(m_mod.file);
}

void dlwindow::socket_HeadReceived(const platform::HttpReply &head)
{
    switch (m_resume.head(head, m_part.written())) {
    case download::Resumption::Take::Restart:
        // A reply from the file's start, after a drop: what came before goes.
        if (m_part.written() > 0 && !m_part.restart()) {
            failWith(m_part.reason());
            return;
        }
        m_sniffer.reset();
        break;
    case download::Resumption::Take::Append:
        break;
    case download::Resumption::Take::Refuse: {
        const std::optional<int> failure = platform::replyFailure(head);
        failWith((failure ? platform::failureText(*failure, socket->url()) + u'\n'
                          : QStringLiteral("The catalogue service at %1 did not send the rest of "
                                           "%2 that was asked for.\n")
                                .arg(platform::serviceAddress(socket->url()), m_mod.file)) +
                 QStringLiteral("The download of %1 stopped; nothing was saved.").arg(m_mod.file));
        return;
    }
    }
    showReconnecting(false);
}

void dlwindow::socket_ReceiveProgress(qint64 received, qint64 total, QByteArrayView piece)
{
    if (!m_part.write(piece)) {
        failWith(m_part.reason());
        return;
    }
    m_sniffer.feed(piece);
    // Figures of the whole file, also while the rest of it arrives after a drop.
    const qint64 whole = m_resume.total() >= 0 ? m_resume.total() : total;
    received += m_resume.offset();
    if (m_resume.offset() > 0 && received > whole) {
        failWith(QStringLiteral("The catalogue service at %1 sent more of %2 than the file "
                                "holds.\nThe download of %2 stopped; nothing was saved.")
                     .arg(platform::serviceAddress(socket->url()), m_mod.file));
        return;
    }
    const std::optional<int> percent = download::progressPercent(received, whole);
    if (!percent || *percent == m_shownPercent)
        return; // no total: bar and title stay; same figure: nothing to repaint
    m_shownPercent = *percent;
    // Above its maximum the bar shows full; the title the computed number.
    pbar->setValue(qBound(0, *percent, pbar->maximum()));
    setWindowTitle(QStringLiteral("Download :: %1%").arg(*percent));
}

void dlwindow::socket_PageReceived(const platform::HttpReply &reply)
{
    if (m_resume.shouldRetry(m_part.written())) {
        retryLater();
        return;
    }
    finish(reply);
}

void dlwindow::finish(const platform::HttpReply &reply)
{
    download::Arrived arrived;
    arrived.size = m_part.written();
    arrived.expected = m_resume.total() >= 0 ? m_resume.total() : reply.contentLength;
    // An error status is never kept as the mod, whatever its body holds; nor is a body
    // holding "<html>", whatever its status, unless it is the file the catalogue lists.
    arrived.errorStatus = platform::replyFailure(reply).has_value();
    arrived.htmlSeen = m_sniffer.found();
    arrived.verdict = download::verify(m_mod.check, arrived.size, m_part.hexDigest());
    const qint64 length = arrived.size;
    const download::Ending end = download::ending(arrived, [this] { return m_part.commit(); });
    switch (end) {
    case download::Ending::FolderFailure:
        failWith(m_part.reason());
        return;
    case download::Ending::CutShort:
        m_part.discard();
        offerBrowser(QStringLiteral("Error! The download of %1 was cut short: %2 arrived. "
                                    "Would you like to use your browser to download this file?")
                         .arg(m_mod.file, platform::partOfText(length, arrived.expected)));
        return;
    case download::Ending::Differs: {
        const qint64 listed = qint64(m_mod.check->size);
        const auto [got, expected] = twoSizes(length, listed);
        const QString how =
            length != listed
                ? QStringLiteral("%1 arrived where the catalogue lists %2").arg(got, expected)
                : QStringLiteral("its SHA-256 checksum is not the one the catalogue lists");
        failWith(QStringLiteral("The download of %1 differs from the file the catalogue lists: "
                                "%2. Nothing was saved.\nThe catalogue's link for this mod may "
                                "be broken; Report > Broken Link tells the catalogue.")
                     .arg(m_mod.file, how));
        return;
    }
    case download::Ending::ErrorPage:
        m_part.discard();
        break;
    case download::Ending::Kept:
        break;
    }

    if (App()->alertdl) {
        const quint64 generation = m_generation;
        const AfterModal self(this);
        platform::dialogs().message(
            this, QStringLiteral("Your download is done (%1 kb) Scanning for errors...")
                      .arg(download::kilobytes(length)));
        // A Download pressed meanwhile has started another transfer in this window, which
        // then owns it.
        if (!self.exists() || m_generation != generation)
            return;
    }
    if (end == download::Ending::ErrorPage) {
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
    const bool yes = platform::dialogs().question(this, QStringLiteral("Error!"), question);
    if (!self.exists() || m_generation != generation)
        return;
    if (yes) {
        // A browser that cannot be opened is told in a box, while which anything may happen.
        platform::openInBrowser(this, link());
        if (!self.exists() || m_generation != generation)
            return;
    }
    close();
}

void dlwindow::socket_Error(int code)
{
    // The connection went idle during a reply, or a retry could not connect: another retry,
    // while there are any left.
    if (m_resume.shouldRetry(m_part.written())) {
        retryLater();
        return;
    }
    failWith(platform::failureText(code, socket->url()) +
             QStringLiteral("\nThe download of %1 stopped; nothing was saved.").arg(m_mod.file));
}

void dlwindow::retryLater()
{
    socket->close();
    showReconnecting(true);
    m_retryTimer.start(m_resume.nextWaitMs());
}

void dlwindow::retry()
{
    socket->get(link(), m_resume.retryFields(m_part.written(), m_mod.check.has_value()));
}

QString dlwindow::usualTitle() const
{
    const QString title = QStringLiteral("Download :: ");
    return m_shownPercent < 0 ? title : title + QString::number(m_shownPercent) + u'%';
}

// From a drop until a reply comes again, the caption and the title say so; then they go back
// to their usual texts.
void dlwindow::showReconnecting(bool on)
{
    if (on == m_reconnecting)
        return;
    m_reconnecting = on;
    StaticText1->setText(on ? QStringLiteral("Reconnecting...") : downloadingText);
    controls::fitCaption(StaticText1);
    setWindowTitle(on ? usualTitle() + QStringLiteral(" (reconnecting)") : usualTitle());
}

void dlwindow::failWith(const QString &text)
{
    // Stop and clean up first: while the box is up no further piece may arrive.
    abandon();
    const quint64 generation = m_generation;
    const AfterModal self(this);
    platform::dialogs().message(this, text);
    if (self.exists() && m_generation == generation)
        close();
}

void dlwindow::dlstop_Action()
{
    close();
}

void dlwindow::closeEvent(QCloseEvent *event)
{
    abandon();
    Window<QWidget>::closeEvent(event);
}

} // namespace tarnvale
