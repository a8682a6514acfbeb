#pragma once

#include "core/mod.h"
#include "protocol/modentry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstring>
#include <optional>
#include <vector>

namespace tarnvale {

// The entries of a mod list: the body as received, kept once, and a sparse index of where the
// entries start. Entries are cut at every ";" and fields at every "|"; fields are cut out when
// asked for. Building the list is one pass over the body that counts the entries and notes where
// every markEvery-th one begins, so a list of a million mods costs its body and a few hundred
// KiB; an entry is then found from the nearest mark, a few separators on.
//
// The fields: 1 mod name, 2 author, 3 map, 4 file name, and where the catalogue lists them, 5
// the file's size and 6 its SHA-256 (protocol/modentry.h); later fields are ignored.
class ModEntries {
public:
    ModEntries() = default;
    // An empty body is an empty list: no entry, rather than one empty entry.
    explicit ModEntries(QByteArray body);

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // Entry i as the text between its separators.
    QString entry(qsizetype i) const;
    // Field n (from 1) of entry i; empty when the entry has fewer fields.
    QString field(qsizetype i, int n) const;
    // The same field's bytes as the catalogue holds them, undecoded: what an address of the
    // service is built from.
    QByteArray fieldBytes(qsizetype i, int n) const;
    // f(i, bytes of entry i) for every entry in order, in one pass over the body.
    template <typename F> void forEachEntry(F &&f) const
    {
        const char *p = m_body.constData();
        const char *end = p + m_body.size();
        for (qsizetype i = 0; i < m_size; ++i) {
            const void *semi = std::memchr(p, ';', size_t(end - p));
            const char *stop = semi ? static_cast<const char *>(semi) : end;
            f(i, QByteArrayView(p, stop));
            p = stop + (semi ? 1 : 0);
        }
    }

    // The size and SHA-256 that entry i lists for its file; nothing when it lists none in their
    // exact form.
    std::optional<protocol::FileCheck> fileCheck(qsizetype i) const;
    // Entry i as one mod, read by field name from then on.
    Mod mod(qsizetype i) const { return Mod::fromEntry(entryBytes(i)); }

private:
    static constexpr int markEvery = 32;

    QByteArrayView entryBytes(qsizetype i) const;
    QByteArrayView rawField(qsizetype i, int n) const;

    QByteArray m_body;
    qsizetype m_size = 0;
    // m_marks[k] is where entry k * markEvery begins.
    std::vector<qsizetype> m_marks;
};

} // namespace tarnvale
