#include "catalogue/modfilter.h"

#include "core/strings.h"
#include "protocol/modentry.h"
#include "protocol/text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarnvale::modfilter {

namespace {

// Ends each folded field: a control, which fold() leaves out of every text.
constexpr char fieldEnd = '\x1f';

// The folded form of every character of the Basic Multilingual Plane, 0 for those left out.
// Made once, in a few milliseconds.
const std::array<char16_t, 0x10000> &foldTable()
{
    static const auto table = [] {
        auto t = std::make_unique<std::array<char16_t, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            QChar ch{char16_t(c)};
            if (ch.isSurrogate()) {
                (*t)[c] = char16_t(c); // a pair is compared as it is
                continue;
            }
            if (protocol::isNeverApplied(c) || ch.category() == QChar::Mark_NonSpacing ||
                ch.category() == QChar::Mark_Enclosing) {
                (*t)[c] = 0;
                continue;
            }
            // Down to the base letter: "ǖ" is "ü" and a macron, "ü" is "u" and a diaeresis.
            while (ch.decompositionTag() == QChar::Canonical) {
                const QString parts = ch.decomposition();
                if (parts.isEmpty() || parts.front().isSurrogate())
                    break;
                ch = parts.front();
            }
            (*t)[c] = ch.toCaseFolded().unicode();
        }
        return t;
    }();
    return *table;
}

void appendFolded(std::string &out, QByteArrayView bytes)
{
    // Most names are ASCII: folded byte by byte, without decoding.
    const bool ascii =
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
    if (ascii) {
        for (const char c : bytes) {
            if (uchar(c) < 0x20 || c == 0x7f)
                continue;
            out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
        }
        return;
    }
    const QByteArray folded = fold(strings::decode(bytes)).toUtf8();
    out.append(folded.constData(), size_t(folded.size()));
}

} // namespace

QString fold(QStringView text)
{
    const auto &table = foldTable();
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (const char16_t folded = table[c.unicode()])
            out += QChar(folded);
    }
    return out;
}

std::shared_ptr<const Index> Index::make(const ModEntries &entries,
                                         const std::function<bool()> &cancelled)
{
    auto index = std::make_shared<Index>();
    index->m_starts.reserve(size_t(entries.size()) + 1);
    bool stopped = false;
    entries.forEachEntry([&](qsizetype i, QByteArrayView entry) {
        if (stopped || ((i & 0x3fff) == 0 && cancelled && cancelled())) {
            stopped = true;
            return;
        }
        index->m_starts.push_back(qsizetype(index->m_text.size()));
        // The first three fields, each cut once.
        QByteArrayView rest = entry;
        for (int field = 1; field <= protocol::modfield::map; ++field) {
            const qsizetype bar = rest.indexOf('|');
            appendFolded(index->m_text, bar < 0 ? rest : rest.first(bar));
            index->m_text += fieldEnd;
            rest = bar < 0 ? QByteArrayView() : rest.sliced(bar + 1);
        }
    });
    if (stopped)
        return nullptr;
    index->m_starts.push_back(qsizetype(index->m_text.size()));
    index->m_text.shrink_to_fit();
    return index;
}

std::vector<bool> Index::matches(QStringView query, const std::vector<bool> *within) const
{
    const QByteArray needle = fold(query).toUtf8();
    const size_t count = size_t(size());
    if (needle.isEmpty())
        return std::vector<bool>(count, true);
    std::vector<bool> found(count, false);
    const char *text = m_text.data();
    auto holds = [&](qsizetype from, qsizetype to) {
        return to - from >= needle.size() &&
               ::memmem(text + from, size_t(to - from), needle.constData(),
                        size_t(needle.size())) != nullptr;
    };
    if (within && within->size() == count) {
        for (size_t i = 0; i < count; ++i) {
            if ((*within)[i] && holds(m_starts[i], m_starts[i + 1]))
                found[i] = true;
        }
        return found;
    }
    // One pass over the whole text; each hit names its entry, and the search goes on from the
    // next entry.
    const qsizetype end = m_starts.back();
    qsizetype from = 0;
    while (from < end) {
        const void *hit =
            ::memmem(text + from, size_t(end - from), needle.constData(), size_t(needle.size()));
        if (!hit)
            break;
        const qsizetype at = static_cast<const char *>(hit) - text;
        const auto next = std::upper_bound(m_starts.begin(), m_starts.end(), at);
        const size_t entry = size_t(next - m_starts.begin()) - 1;
        found[entry] = true;
        from = *next;
    }
    return found;
}

} // namespace tarnvale::modfilter
