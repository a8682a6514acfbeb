// The client's mod list on any body: its entries and fields are those of a plain split at ";"
// and "|", each read like every catalogue text, and each entry's file check is the protocol's;
// an entry read as one mod holds the same fields. Shown, a field applies no control; found, a
// field's own text finds its entry.
#include "catalogue/modentries.h"
#include "catalogue/modfilter.h"
#include "check.h"
#include "core/strings.h"
#include "protocol/modentry.h"
#include "protocol/text.h"

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const ModEntries entries(body);
    if (body.isEmpty()) {
        FUZZ_CHECK(entries.size() == 0);
        return 0;
    }
    const QList<QByteArray> pieces = body.split(';');
    FUZZ_CHECK(entries.size() == pieces.size());
    FUZZ_CHECK(entries.entry(-1).isEmpty() && entries.entry(entries.size()).isEmpty());
    for (qsizetype i = 0; i < qMin<qsizetype>(pieces.size(), 64); ++i) {
        FUZZ_CHECK(entries.entry(i) == strings::decode(pieces[i]));
        const QList<QByteArray> fields = pieces[i].split('|');
        for (int n = 1; n <= 6; ++n) {
            const QByteArray expected = fields.value(n - 1);
            FUZZ_CHECK(entries.fieldBytes(i, n) == expected);
            FUZZ_CHECK(entries.field(i, n) == strings::decode(expected));
        }
        FUZZ_CHECK(entries.field(i, 0).isEmpty());
        FUZZ_CHECK(entries.fileCheck(i) == protocol::readFileCheck(std::string_view(
                                               pieces[i].constData(), size_t(pieces[i].size()))));
        // The entry as one mod holds the same fields under their names.
        const Mod mod = entries.mod(i);
        FUZZ_CHECK(mod.nameBytes == fields.value(0) && mod.authorBytes == fields.value(1) &&
                   mod.fileBytes == fields.value(3));
        FUZZ_CHECK(mod.name == entries.field(i, 1) && mod.author == entries.field(i, 2) &&
                   mod.map == entries.field(i, 3) && mod.file == entries.field(i, 4));
        FUZZ_CHECK(mod.check == entries.fileCheck(i));
    }
    qsizetype visited = 0;
    entries.forEachEntry([&](qsizetype i, QByteArrayView entry) {
        FUZZ_CHECK(i == visited++);
        if (i < 64)
            FUZZ_CHECK(entry == pieces[i]);
    });
    FUZZ_CHECK(visited == entries.size());

    const auto index = modfilter::Index::make(entries);
    FUZZ_CHECK(index && index->size() == entries.size());
    for (qsizetype i = 0; i < qMin<qsizetype>(pieces.size(), 16); ++i) {
        for (int n = 1; n <= 3; ++n) {
            const QString field = entries.field(i, n);
            const QString shown = strings::shown(field);
            bool clean = true;
            for (const QChar c : field)
                clean = clean && !protocol::isNeverApplied(c.unicode());
            for (const QChar c : shown)
                FUZZ_CHECK(!protocol::isNeverApplied(c.unicode()));
            FUZZ_CHECK(!clean || shown == field);
            if (!modfilter::fold(field).isEmpty())
                FUZZ_CHECK(index->matches(field)[size_t(i)]);
        }
    }
    // The list helpers of the other lists cut the same way.
    FUZZ_CHECK(strings::bytePieces(body, ';') == pieces);
    FUZZ_CHECK(strings::decodedPieces(body, ';').size() == pieces.size());
    return 0;
}
