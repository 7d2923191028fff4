#include "adpenc/convert_job.h"

#include <adp/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "adpenc/pipeline.h"
#include "adpenc/source_data.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/reader.h"
#include "common/text.h"
#include "common/threads.h"

namespace adpenc {

namespace {

// A name with a control byte or bytes that are not UTF-8 shows them escaped, so that it cannot
// act on the terminal or split the line; any other name prints as it is.
int fail(const char* what, const char* name) {
  std::printf("%s %s\n", what, common::text::controls_escaped(name).c_str());
  return -1;
}

struct Closing {
  int fd;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Closing() { close(); }
};

// Past this, more threads only queue behind the writes, which the file system takes one at a
// time, and their slices would grow too small.
constexpr unsigned kMaxThreads = 64;

// The coded file as the pipeline writes it: made when the pipeline asks (once the source has
// given its first slice), with room for its size reserved where that is known, then written at
// offsets from the coding threads where the output allows, else in order.
class PipelineCodedFile final : public CodedSink {
 public:
  PipelineCodedFile(std::string name, std::uint64_t size, const struct stat& source)
      : name_(std::move(name)), size_(size), source_(source) {}

  Failure open() override {
    int err = 0;
    out_ = common::files::Output::open(name_, {size_, &source_}, err);
    if (out_) return Failure::none;
    // Memory to hold the coded file until the source is read counts as a failed write.
    return err == ENOMEM ? Failure::write : Failure::open;
  }
  bool positioned() const override { return out_->positioned(); }
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return out_->write_at(offset, std::as_bytes(bytes));
  }
  bool commit() {
    int err = 0;
    return out_->commit(err);
  }

 private:
  std::string name_;
  std::uint64_t size_;
  struct stat source_;
  std::unique_ptr<common::files::Output> out_;
};

}  // namespace

int convert_file(const char* source, const char* tag) {
  Closing opened{common::platform::open_file(source, O_RDONLY)};
  const int in = opened.fd;
  if (in < 0) return fail("can't open", source);
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) return fail("can't read", source);

  // Read as adptool --raw reads it (common::files::extent_of): a source whose length says nothing
  // is a stream, read as far as the cap, like a pipe.
  common::files::Extent extent;
  if (!common::files::extent_of(in, extent)) return fail("can't read", source);
  Failure failure = Failure::none;
  std::unique_ptr<PipelineCodedFile> coded;
  if (extent.positioned) {
    const adp::Layout layout = adp::layout_for(extent.length);
    coded = std::make_unique<PipelineCodedFile>(std::string(tag) + ".dat", layout.fileBytes, st);
    adp::internal::PartPlan plan;
    plan.threads = std::min(common::coder_threads(layout.dataBytes), kMaxThreads);
    plan.sliceBytes = slice_bytes_for(plan.threads);
    FileData data(in);
    failure = stream_file(extent.length, data, *coded, plan);
  } else {
    // A stream's length is known only at its end.
    coded = std::make_unique<PipelineCodedFile>(std::string(tag) + ".dat", 0, st);
    StreamData data(in);
    std::uint64_t length = 0;
    failure = stream_pipe(data, *coded, slice_bytes_for(1), length);
  }
  switch (failure) {
    case Failure::none:
      break;
    case Failure::read:
      return fail("can't read", source);
    case Failure::open:
      return fail("can't open", tag);
    case Failure::write:
      return fail("can't write", tag);
  }
  // Read to its end: closed before the coded file may take its name (Windows replaces no file
  // that is open).
  opened.close();
  if (!coded->commit()) return fail("can't write", tag);
  return 0;
}

}  // namespace adpenc
