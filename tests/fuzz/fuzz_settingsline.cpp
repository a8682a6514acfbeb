// The settings line on any file content: what it reads, written again, reads back the same;
// only the first line counts.
#include "check.h"
#include "core/strings.h"
#include "settings/settingsstore.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString line = strings::decode(content);
    const settings::Values read = settings::parse(line);
    // The folder is everything before the first ";" of the first line.
    FUZZ_CHECK(!read.dlto.contains(u';'));
    FUZZ_CHECK(!read.dlto.contains(u'\n') && !read.dlto.contains(u'\r'));
    FUZZ_CHECK(line.startsWith(read.dlto));
    // Whatever follows the first line break changes nothing.
    const settings::Values first = settings::parse(settings::firstLine(line));
    FUZZ_CHECK(first.dlto == read.dlto && first.medl == read.medl && first.alertdl == read.alertdl);
    const QString written = settings::format(read);
    const settings::Values again = settings::parse(written);
    FUZZ_CHECK(again.dlto == read.dlto && again.medl == read.medl && again.alertdl == read.alertdl);
    FUZZ_CHECK(settings::format(again) == written);
    // What is written decodes back to itself from the bytes the file holds.
    FUZZ_CHECK(strings::decode(written.toUtf8()) == written);
    return 0;
}
