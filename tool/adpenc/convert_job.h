// adpenc's conversion job: one source sound file in, one coded sound file out.
#pragma once

namespace adpenc {

// Reads `source` a slice at a time, codes it and writes `<tag>.dat`, which changes only once
// the new one is complete. On failure prints one line on standard output ("can't open %s",
// "can't read %s", "can't write %s") and returns -1, leaving no coded file behind and an older
// one as it was; returns 0 on success.
int convert_file(const char* source, const char* tag);

}  // namespace adpenc
