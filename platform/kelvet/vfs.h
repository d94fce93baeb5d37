// The engine's SQLite VFS: the default one, plus read-ahead for sequential
// reads of an archive file (a 1 MiB chunk is read as a run of pages, with the
// file header read between calls, which defeats the kernel's own detection),
// and the look for a hot journal at the start of a read transaction served by
// a kept descriptor of the journal (journal_probes.h).
#pragma once

namespace Kelvet {
// The name to open connections with; registered on first use.
const char* EngineVfsName();
}  // namespace Kelvet
