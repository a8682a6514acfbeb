#include "catalogue/mainwindow.h"

#include "about/about.h"
#include "catalogue/modsmodel.h"
#include "catalogue/utilitieswin.h"
#include "core/service.h"
#include "core/strings.h"
#include "downloads/dlwindow.h"
#include "downloads/keptpart.h"
#include "downloads/transfer.h"
#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/sizes.h"
#include "protocol/protocol.h"
#include "settings/settingsstore.h"
#include "settings/settingswin.h"
#include "submission/getlisted.h"
#include "ui/application.h"
#include "ui/busywheel.h"
#include "ui/controls.h"
#include "ui/cuttext.h"
#include "ui/keyboard.h"
#include "ui/menu.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTreeView>

namespace tarnvale {

using controls::button;
using controls::place;

namespace {

// The list a row of `gameselect` fetches; the group headings fetch nothing.
const protocol::ModList *listForRow(int row)
{
    for (const protocol::ModList *list : protocol::modLists) {
        if (list->row == row)
            return list;
    }
    return nullptr;
}

QString caption(const protocol::ModList &list)
{
    return QString::fromUtf8(list.caption.data(), qsizetype(list.caption.size()));
}

// The list's column headings, measured in the type they are drawn in. Qt measures a heading
// in bold, though it draws it in regular type unless the heading is highlighted (never here):
// that loads a second font at start-up, about a twentieth of the time to the first window.
// Measured in regular type, the header keeps its height, since a family's bold and regular
// faces share their line height; the headings' widths do not matter, the columns share the
// list's width.
class ListHeader : public QHeaderView {
public:
    // As the list's own header is set up.
    explicit ListHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
    {
        setStretchLastSection(true);
        setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }

protected:
    QSize sectionSizeFromContents(int logicalIndex) const override
    {
        ensurePolished();
        QStyleOptionHeaderV2 option;
        initStyleOption(&option);
        option.section = logicalIndex;
        option.fontMetrics = fontMetrics();
        option.text = model()->headerData(logicalIndex, orientation()).toString();
        return style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
    }
};

// The mark beside a mod's name: a green tick for a file that is there as listed, an amber
// exclamation mark for one that differs, and room for either otherwise, so that the names stay
// in line.
QIcon markIcon(Mark mark)
{
    constexpr int side = 12;
    QPixmap pixmap(side * 2, side * 2); // drawn at twice the size, sharp on a dense screen
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    if (mark != Mark::None) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(mark == Mark::Downloaded ? QColor(0x2e, 0x8b, 0x3a)
                                                  : QColor(0xd9, 0x8a, 0x00));
        painter.drawEllipse(QRectF(0.5, 0.5, side - 1, side - 1));
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (mark == Mark::Downloaded) {
            const QPointF tick[] = {{3.2, 6.2}, {5.2, 8.2}, {8.8, 4.0}};
            painter.drawPolyline(tick, 3);
        } else {
            painter.drawLine(QPointF(6, 2.8), QPointF(6, 6.6));
            painter.drawPoint(QPointF(6, 9.0));
        }
    }
    return QIcon(pixmap);
}

} // namespace

main::main(QWidget *parent) : Window<QMainWindow>(parent)
{
    // Layout.
    nameAfterClass(this);
    setWindowTitle(QStringLiteral("Tarnvale V2"));
    setMenuBar(instance::menu());
    auto *content = new QWidget(this);
    content->setFixedSize(475, 325);
    setCentralWidget(content);

    // Controls, in the order of creation.
    socket = controls::request(this, "socket", &main::socket_PageReceived, &main::socket_Error);

    sitebtn = button(content, "sitebtn", QStringLiteral("Our Site"), 93, 302, 60, 20);
    connect(sitebtn, &QPushButton::clicked, this, &main::sitebtn_Action);

    getlistedbtn = button(content, "getlistedbtn", QStringLiteral("Get Listed"), 157, 302, 80, 20);
    connect(getlistedbtn, &QPushButton::clicked, this, &main::getlistedbtn_Action);

    loaderwheel = place<BusyWheel>(content, "loaderwheel", 4, 14, 16, 16);
    loaderwheel->hide();

    gameselect = place<QComboBox>(content, "gameselect", 300, 41, 80, 20);
    // The two group headings, each followed by its editions (the rows their lists name).
    gameselect->addItems({QStringLiteral("--PC--"), caption(protocol::trialList),
                          caption(protocol::pcList), QStringLiteral("--X-Box--"),
                          caption(protocol::xboxList), caption(protocol::halo2List)});
    gameselect->setCurrentIndex(0);
    connect(gameselect, &QComboBox::currentIndexChanged, this, &main::gameselect_Change);
    connect(gameselect, &QComboBox::activated, this, &main::gameselect_Activated);

    mods = place<QTreeView>(content, "mods", 32, 73, 414, 201);
    setUpMods();
    connect(mods->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &main::mods_Change);

    downloadbtn = button(content, "downloadbtn", QStringLiteral("Download"), 238, 302, 80, 20);
    downloadbtn->setEnabled(false);
    connect(downloadbtn, &QPushButton::clicked, this, &main::downloadbtn_Action);

    phptxt = place<QPlainTextEdit>(content, "phptxt", 105, 9, 183, 52);
    phptxt->setReadOnly(true);
    phptxt->setToolTip(QStringLiteral("PHP Response"));
    phptxt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    phptxt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    phptxt->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    utilsbtn = button(content, "utilsbtn", QStringLiteral("Utilities"), 13, 302, 80, 20);
    connect(utilsbtn, &QPushButton::clicked, this, &main::utilsbtn_Action);

    // In the buttons' row, where the window has room, ending where the list ends; last in the
    // reading order, so that the keyboard still starts at the edition popup.
    findtxt = place<QLineEdit>(content, "findtxt", 330, 302, 116, 20);
    findtxt->setPlaceholderText(QStringLiteral("Find a mod"));
    findtxt->setClearButtonEnabled(true);
    findtxt->installEventFilter(this);
    connect(findtxt, &QLineEdit::textChanged, this, &main::findtxt_Change);
    auto *find = new QAction(this);
    find->setObjectName(QStringLiteral("findmenu"));
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WindowShortcut);
    addAction(find);
    connect(find, &QAction::triggered, this, &main::_findmenu_Action);

    connectMenu();

    // Screen readers: the controls without a caption of their own.
    keyboard::name(this, {{"menu", QStringLiteral("Menu bar")},
                          {"loaderwheel", QStringLiteral("Loading the mod list")},
                          {"gameselect", QStringLiteral("Game edition")},
                          {"mods", QStringLiteral("Mods")},
                          {"findtxt", QStringLiteral("Find a mod")},
                          {"phptxt", QStringLiteral("Reply from the catalogue")}});

    setFixedSize(sizeHint());
    Open();
}

// The mod list box: one row per entry, selected whole, never edited. Its columns start
// sharing its width equally and can be widened by dragging their headings' edges (the last one
// takes what is left, and a scroll bar shows what no longer fits); a cell too narrow for its
// text shows it whole as its tooltip. A double-click or Return on a row downloads its mod.
void main::setUpMods()
{
    m_model = new ModsModel(&items, this);
    mods->setHeader(new ListHeader(mods));
    mods->setModel(m_model);
    mods->setItemDelegate(new CutTextTips(mods));
    mods->setRootIsDecorated(false);
    mods->setItemsExpandable(false);
    mods->setUniformRowHeights(true); // rows are laid out lazily, so a huge list stays cheap
    mods->setSelectionMode(QAbstractItemView::SingleSelection);
    mods->setSelectionBehavior(QAbstractItemView::SelectRows);
    mods->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mods->setExpandsOnDoubleClick(false);
    mods->setDragEnabled(false);
    mods->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mods->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mods->setAttribute(Qt::WA_MacShowFocusRect, false);
    QHeaderView *header = mods->header();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionsMovable(false);
    // A click on a heading sorts by its column, upwards then downwards, with the usual arrow;
    // the catalogue's order holds until the first click.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    header->setSectionsClickable(true);
    mods->setSortingEnabled(true);
    connect(m_model, &ModsModel::sortingChanged, this, &main::updateWheel);
    connect(m_model, &ModsModel::findingChanged, this, &main::updateWheel);
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { m_selectedBeforeReset = selectedEntry(); });
    connect(m_model, &ModsModel::filterApplied, this, &main::mods_Filtered);
    m_model->setMarkDecorations(markIcon(Mark::None), markIcon(Mark::Downloaded),
                                markIcon(Mark::Changed));
    m_marks = new DownloadMarks(this);
    connect(m_marks, &DownloadMarks::marked, m_model, &ModsModel::setMarks);
    // The selected row moves with its entry; it stays in sight.
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] {
        const QModelIndexList rows = mods->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            mods->scrollTo(rows.first());
    });
    // Thirds of the list's inside width, the odd pixels to the first column.
    const int width = mods->contentsRect().width();
    header->resizeSection(0, width - 2 * (width / 3));
    header->resizeSection(1, width / 3);
    connect(mods, &QTreeView::doubleClicked, this, &main::mods_Activated);
    mods->installEventFilter(this);
}

// The menu handlers, registered under the items' names.
void main::connectMenu()
{
    const std::pair<const char *, void (main::*)()> handlers[] = {
        {"aboutbtn", &main::_aboutbtn_Action},
        {"getlistedmenubtn", &main::_getlistedmenubtn_Action},
        {"reportbug", &main::_reportbug_Action},
        {"brokenlinkmenu", &main::_brokenlinkmenu_Action},
        {"badmodmenu", &main::_badmodmenu_Action},
        {"settingsbtn", &main::_settingsbtn_Action},
    };
    for (const auto &[name, handler] : handlers)
        connect(instance::menu()->item(QString::fromLatin1(name)), &QAction::triggered, this,
                handler);
}

// `items` goes before the widgets do, and the list may still be laid out while they go.
main::~main()
{
    m_model->reset(nullptr);
}

void main::Open()
{
    App()->rawdata = settings::loadIntoApp();
    // Parts of downloads that were given up long ago, or left by a crash, go at each start.
    download::sweepParts(download::resolveFolder(platform::machine().downloadsBase(), App()->dlto));
}

QAction *main::brokenlinkmenu() const
{
    return instance::menu()->item(QStringLiteral("brokenlinkmenu"));
}

qsizetype main::selectedEntry() const
{
    const QModelIndexList rows = mods->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : m_model->entryAt(rows.first().row());
}

void main::updateWheel()
{
    loaderwheel->setVisible(isFetching() || m_model->isSorting() || m_model->isFinding());
}

void main::setFetch(FetchState next)
{
    const bool wasKept = m_fetch.kind == FetchState::Kind::ShowingKept;
    m_fetch = std::move(next);
    // The list is the catalogue's own again, or gone: the sentence about a kept one goes, but
    // not a reply of the service shown since.
    if (wasKept && m_sentenceShown && m_fetch.kind != FetchState::Kind::ShowingKept)
        phptxt->clear();
    if (m_fetch.kind == FetchState::Kind::ShowingKept) {
        phptxt->setPlainText(keptListSentence(*m_fetch.list, m_fetch.keptWhen));
        m_sentenceShown = true;
    } else {
        m_sentenceShown = false;
    }
    showFetch();
}

void main::showFetch()
{
    // No other edition can be picked while a list is on its way.
    gameselect->setEnabled(!isFetching());
    {
        const QSignalBlocker quiet(gameselect);
        gameselect->setCurrentIndex(popupRow(m_fetch));
    }
    updateWheel();
}

void main::sitebtn_Action()
{
    platform::openInBrowser(this, service::baseUrl());
}

void main::getlistedbtn_Action()
{
    openGetListed();
}

// The Get Listed window floats in front of this one and hands it its submission.
void main::openGetListed()
{
    tarnvale::getlisted *window = instance::getlisted(this);
    connect(window, &getlisted::submitting, this, &main::takeSubmission, Qt::UniqueConnection);
    if (const std::optional<submission::Entry> &unsent = m_unsent.entry())
        window->offer(*unsent);
    window->present();
}

void main::takeSubmission(platform::HttpRequest *request, const submission::Entry &entry)
{
    request->setParent(this);
    m_unsent.follow(request, entry);
    // A submission the service did not take is offered again (submission::Unsent): the user is
    // told, so that nobody types it all a second time.
    const QString kept = QStringLiteral("What you typed is kept: Get Listed offers it again when "
                                        "it is next opened.");
    connect(request, &platform::HttpRequest::pageReceived, this,
            [this, kept](const platform::HttpReply &reply) {
                showReply(reply.body);
                if (platform::replyFailure(reply))
                    phptxt->appendPlainText(u'\n' + kept);
            });
    connect(request, &platform::HttpRequest::error, this, [this, request, kept](int code) {
        platform::dialogs().message(this,
                                    platform::failureText(code, request->url()) + u'\n' + kept);
    });
}

void main::utilsbtn_Action()
{
    instance::utilitieswin(this)->present();
}

void main::gameselect_Change()
{
    const protocol::ModList *list = listForRow(gameselect->currentIndex());
    if (!list) {
        // A group heading fetches nothing and changes nothing: the popup goes back to the
        // edition whose list is shown, so that it never names a list that is not there.
        showFetch();
        return;
    }
    socket->get(service::fileUrl(list->file));
    setFetch({FetchState::Kind::Fetching, list, {}});
    m_marks->clear();
    downloadbtn->setEnabled(false);
    // Rows go; `items` keeps the old entries until the new list arrives, unread meanwhile.
    m_model->reset(nullptr);
    m_selectedBeforeReset = -1; // an entry of the old list
    mods_Change();
}

void main::socket_PageReceived(const platform::HttpReply &reply)
{
    if (reply.url.compare(service::requestScriptUrl(), Qt::CaseInsensitive) == 0) {
        showReply(reply.body);
        return;
    }
    // A list answered with an error status (a missing file's page, say) is a failed fetch,
    // never a list: its text would otherwise be cut into rows.
    if (const std::optional<int> failure = platform::replyFailure(reply)) {
        socket_Error(*failure);
        return;
    }
    // Kept as the edition's last good list only when the edition's fetch asked for it.
    if (isFetching())
        m_kept.keep(platform::machine().cacheFolder(), *m_fetch.list, reply.body);
    items = ModEntries(reply.body);
    m_model->reset(&items);
    m_selectedBeforeReset = -1;
    setFetch({FetchState::Kind::Showing, m_fetch.list, {}});
    downloadbtn->setEnabled(false);
    mods_Change();
    lookForMarks();
}

void main::gameselect_Activated(int row)
{
    // Another row has started its fetch already (the index changed first).
    if (m_fetch.kind == FetchState::Kind::ShowingKept && row == m_fetch.list->row)
        gameselect_Change();
}

void main::fetchFailed()
{
    const protocol::ModList *list = m_fetch.list;
    // The popup goes on showing the edition, whose list this is; picking it again fetches it.
    if (std::optional<KeptLists::Kept> kept =
            m_kept.load(platform::machine().cacheFolder(), *list)) {
        items = ModEntries(std::move(kept->body));
        m_model->reset(&items);
        m_selectedBeforeReset = -1;
        setFetch({FetchState::Kind::ShowingKept, list, kept->when});
        downloadbtn->setEnabled(false);
        mods_Change();
        lookForMarks();
        return;
    }
    setFetch({FetchState::Kind::Failed, list, {}});
}

// The body as received, read like every text of the catalogue.
void main::showReply(const QByteArray &body)
{
    m_sentenceShown = false;
    // Its lines as sent; any other control shown, never applied (a reply may name a mod).
    phptxt->setPlainText(strings::shown(strings::decode(body), true));
}

void main::showError(int code, const QString &url)
{
    platform::dialogs().message(this, platform::failureText(code, url));
}

void main::socket_Error(int code)
{
    const bool wasFetching = isFetching();
    showError(code, socket->url());
    // After the box: the edition's last good list when one is kept.
    if (wasFetching && isFetching())
        fetchFailed();
}

void main::mods_Change()
{
    const qsizetype entry = selectedEntry();
    if (entry < 0) {
        downloadbtn->setEnabled(false);
        brokenlinkmenu()->setEnabled(false);
        return;
    }
    m_mod = items.mod(entry);
    downloadbtn->setEnabled(true);
    brokenlinkmenu()->setEnabled(true);
}

void main::mods_Activated(const QModelIndex &index)
{
    // The row is the selected one by now (a press selects it); what Download does follows.
    if (index.isValid())
        downloadbtn_Action();
}

void main::findtxt_Change()
{
    m_model->setFilter(findtxt->text());
}

void main::mods_Filtered()
{
    // The mod selected before the rows were made anew, when it still shows.
    if (const int row = m_model->rowOf(m_selectedBeforeReset); row >= 0) {
        const QModelIndex index = m_model->index(row, 0);
        mods->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
        mods->scrollTo(index);
    }
    mods_Change();
}

void main::lookForMarks()
{
    if (m_fetch.kind != FetchState::Kind::Showing && m_fetch.kind != FetchState::Kind::ShowingKept)
        return;
    m_marks->look(items, download::resolveFolder(platform::machine().downloadsBase(), App()->dlto));
}

void main::changeEvent(QEvent *event)
{
    Window<QMainWindow>::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        lookForMarks();
}

void main::_findmenu_Action()
{
    findtxt->setFocus(Qt::ShortcutFocusReason);
    findtxt->selectAll();
}

bool main::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == findtxt && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Escape clears the search; Down goes on to the rows found.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier &&
            !findtxt->text().isEmpty()) {
            findtxt->clear();
            return true;
        }
        if (key->key() == Qt::Key_Down && m_model->rowCount() > 0) {
            mods->setFocus(Qt::OtherFocusReason);
            if (selectedEntry() < 0)
                mods->selectionModel()->setCurrentIndex(m_model->index(0, 0),
                                                        QItemSelectionModel::ClearAndSelect |
                                                            QItemSelectionModel::Rows);
            return true;
        }
    }
    if (watched == mods && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!key->isAutoRepeat())
                mods_Activated(mods->currentIndex());
            return true;
        }
    }
    return Window<QMainWindow>::eventFilter(watched, event);
}

void main::downloadbtn_Action()
{
    if (selectedEntry() < 0) {
        platform::sound().beep();
        return;
    }
    if (App()->medl) {
        // Made visible first (created when none is open), then the GET and the file name; the
        // window keeps this author and file name for the whole transfer.
        const auto *open = findChild<dlwindow *>(QString(), Qt::FindDirectChildrenOnly);
        if (open && !open->isClosed() && open->download()->isRunning() &&
            open->requestedMod() == m_mod) {
            // This mod is downloading already: its window comes to the front, nothing restarts.
            instance::dlwindow(this)->present();
            return;
        }
        const Mod wanted = m_mod; // the selection may change while the question is up
        if (!mayStopDownload(QStringLiteral("download %1 instead").arg(wanted.file))) {
            instance::dlwindow(this)->present();
            return;
        }
        dlwindow *window = instance::dlwindow(this);
        window->present();
        window->start(wanted);
        return;
    }
    platform::openInBrowser(this, m_mod.downloadUrl());
}

bool main::mayStopDownload(const QString &instead)
{
    const auto *open = findChild<dlwindow *>(QString(), Qt::FindDirectChildrenOnly);
    if (!open || open->isClosed() || !open->download()->isRunning())
        return true;
    const download::Download &running = *open->download();
    const QString arrived = running.total() >= 0
                                ? platform::partOfText(running.received(), running.total())
                                : platform::sizeText(running.received());
    return platform::dialogs().question(
        this, QStringLiteral("Download"),
        QStringLiteral("%1 is still downloading: %2 arrived. Stop that download and %3?")
            .arg(running.mod().file, arrived, instead));
}

void main::closeEvent(QCloseEvent *event)
{
    if (!mayStopDownload(QStringLiteral("quit"))) {
        event->ignore();
        return;
    }
    Window<QMainWindow>::closeEvent(event);
}

void main::postToRequestScript(const protocol::Form &form)
{
    // The post takes over `socket`; a list fetch it abandons would otherwise never end.
    if (isFetching())
        setFetch({FetchState::Kind::Failed, m_fetch.list, {}});
    socket->setFormData(form);
    socket->post(service::requestScriptUrl());
}

void main::postReport(std::string_view action, bool withLink)
{
    const qsizetype entry = selectedEntry();
    if (entry < 0) {
        platform::sound().beep();
        return;
    }
    namespace field = protocol::field;
    // The mod's name goes back as the bytes the list gave, so that the service finds the name
    // it served even when it is not UTF-8.
    protocol::Form form{{std::string(field::action), std::string(action)},
                        {std::string(field::version), App()->cversion.toStdString()},
                        {std::string(field::mod), items.mod(entry).nameBytes.toStdString()}};
    if (withLink)
        form.emplace_back(field::link, m_mod.uploadAddress().toStdString());
    postToRequestScript(form);
}

void main::_brokenlinkmenu_Action()
{
    postReport(protocol::action::brokenlink, true);
}

void main::_badmodmenu_Action()
{
    postReport(protocol::action::badmod, false);
}

void main::_reportbug_Action()
{
    platform::openInBrowser(this, service::bugReportUrl());
}

void main::_aboutbtn_Action()
{
    instance::about(this)->present();
}

void main::_getlistedmenubtn_Action()
{
    openGetListed();
}

void main::_settingsbtn_Action()
{
    instance::settingswin(this)->present();
}

} // namespace tarnvale
