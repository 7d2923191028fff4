// adpenc's conversion job: one source sound file in, one coded sound file out.
#pragma once

namespace adp {

// Reads `source`, codes it and writes `<tag>.dat`. On failure prints one line on standard
// output ("can't open %s", "can't read %s", "can't write %s") and returns -1, leaving no coded
// file behind; returns 0 on success.
int adp_encode(const char* source, const char* tag);

}  // namespace adp
