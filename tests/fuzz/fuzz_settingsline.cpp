// The settings line on any file content: what it reads, written again, reads back the same;
// nothing after the line's end counts, and a folder holding a control character is never used.
#include "check.h"
#include "core/strings.h"
#include "settings/folders.h"
#include "settings/settingsstore.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = strings::decode(content);
    const QString line = settings::settingsLine(text);
    const settings::Values read = settings::parse(text);
    // The folder is everything before the first ";" of the line, which the content starts with.
    FUZZ_CHECK(text.startsWith(line));
    FUZZ_CHECK(!read.dlto.contains(u';'));
    FUZZ_CHECK(line.startsWith(read.dlto));
    // No line break after the folder's field; what follows the line changes nothing.
    FUZZ_CHECK(!line.mid(read.dlto.size()).contains(u'\n') &&
               !line.mid(read.dlto.size()).contains(u'\r'));
    const settings::Values lineOnly = settings::parse(line);
    FUZZ_CHECK(lineOnly.dlto == read.dlto && lineOnly.medl == read.medl &&
               lineOnly.alertdl == read.alertdl);
    // What a load applies: never a folder with a control character, and the switches as read.
    const settings::Loaded loaded = settings::read(text, QStringLiteral("settings"));
    FUZZ_CHECK(!settings::holdsControl(loaded.values.dlto));
    FUZZ_CHECK(loaded.values.medl == read.medl && loaded.values.alertdl == read.alertdl);
    FUZZ_CHECK(loaded.unusableFolder.isEmpty() == (loaded.values.dlto == read.dlto));
    // Saved and read again, it reads the same.
    const QString written = settings::format(loaded.values);
    const settings::Values again = settings::parse(written);
    FUZZ_CHECK(again.dlto == loaded.values.dlto && again.medl == loaded.values.medl &&
               again.alertdl == loaded.values.alertdl);
    FUZZ_CHECK(settings::format(again) == written);
    // What is written decodes back to itself from the bytes the file holds.
    FUZZ_CHECK(strings::decode(written.toUtf8()) == written);
    return 0;
}
