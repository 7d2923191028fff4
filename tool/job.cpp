/*
 * Runs one conversion in a fixed order: read the source whole, size the output from its length,
 * code in memory, then open and write the output. Opening it last means that an unreadable source
 * or a lack of memory leaves an existing output file untouched.
 */
#include "job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "area.h"
#include "files.h"
#include "layout.h"
#include "source.h"
#include "threads.h"

namespace adp {

namespace {

int fail(const char* what, const char* name) {
  std::printf("%s %s\n", what, name);
  return -1;
}

}  // namespace

int adp_encode(const char* source, const char* tag) {
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("can't open", source);
  const std::optional<Source> read = read_source(in);
  ::close(in);
  if (!read) return fail("can't read", source);

  const Layout layout = layout_for(read->length);
  const Area file = new_area(layout.fileBytes);
  if (!file) return fail("can't write", tag);
  const std::span<std::uint8_t> coded{reinterpret_cast<std::uint8_t*>(file.get()),
                                      layout.fileBytes};
  adp_convert(coded, read->data.view(), coder_threads(read->data.size));

  const std::string name = std::string(tag) + ".dat";
  const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail("can't open", tag);
  const bool written = files::write_all(out, std::as_bytes(coded));
  // close comes first in the test so that it runs even after a failed write; it can also report a
  // write error of its own.
  if (::close(out) != 0 || !written) {
    ::unlink(name.c_str());
    return fail("can't write", tag);
  }
  return 0;
}

}  // namespace adp
