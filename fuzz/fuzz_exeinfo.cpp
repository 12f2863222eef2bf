// The version reader on any file: ELF headers of either class and byte order whose
// offsets, counts and sizes come from the file. What it reads stays within its caps.
#include "ExeInfo.h"

#include <QTemporaryFile>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader takes a path: one file, rewritten for every input.
    static QTemporaryFile* file = [] {
        auto* f = new QTemporaryFile;
        if (!f->open())
            std::abort();
        return f;
    }();
    if (!file->resize(0) || !file->seek(0)
        || file->write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size) || !file->flush())
        std::abort();
    const auto section = TExeInfo::readElfSection(file->fileName(), TExeInfo::SectionName);
    if (section && section->size() > 64 * 1024)
        std::abort();
    const TExeInfo info(file->fileName(), nullptr);
    if (!section && info.FileVersion() != TExeInfo::NoResourceText)
        std::abort();
    return 0;
}
