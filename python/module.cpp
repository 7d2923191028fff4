// The Python module adpcm's compiled part, _adpcm: the coder library over buffers and numpy
// arrays. Samples are taken without a copy where they are contiguous; the GIL is released while
// coding, decoding and measuring, so that Python threads code at once. Bad input raises
// TypeError or ValueError before any work.
#include <adp/adpcm.h>
#include <adp/decode.h>
#include <adp/file.h>
#include <adp/measure.h>
#include <adp/search.h>
#include <adp/version.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef ADP_PYTHON_READER
#include "adptool/input.h"
#include "common/files.h"
#endif

namespace py = pybind11;

namespace {

// As adptool's -j takes them.
constexpr unsigned kMaxThreads = 1024;

// The processors this process may run on, as adptool counts them by default.
unsigned usable_cpus() {
  // Asks for the affinity mask of the calling thread, so a process pinned to processors 0 and 2
  // gets 2 on a machine of any size. The call can fail, for instance where the kernel's mask is
  // larger than cpu_set_t; then hardware_concurrency is used, which may itself return 0, hence the
  // floor of 1.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Gives the bare type name for error messages, such as float. It goes through Python attributes,
// so the GIL must be held.
std::string type_name(const py::handle& o) {
  return py::str(py::type::handle_of(o).attr("__name__"));
}

// search=: a width 0..kMaxSearch (0: adpenc's own codes) or "exact", as adptool's --search.
adp::SearchOptions search_of(const py::object& search, const py::object& threads) {
  // Starts from the library's defaults; only exact, width and threads are set below, so shape
  // stays kNone and segment stays kSegmentSamples.
  adp::SearchOptions o;
  if (py::isinstance<py::str>(search)) {
    if (search.cast<std::string>() != "exact") {
      throw py::value_error("search must be 'exact' or a whole number from 0 to " +
                            std::to_string(adp::kMaxSearch) + ", not '" +
                            search.cast<std::string>() + "'");
    }
    o.exact = true;
  } else if (py::isinstance<py::int_>(search) && !py::isinstance<py::bool_>(search)) {
    // bool is a subclass of int in Python, so it is excluded above: otherwise search=True would
    // quietly mean width 1.
    const auto w = search.cast<long long>();
    // The sign is tested first, so the cast to unsigned only ever sees a value it leaves
    // unchanged.
    if (w < 0 || static_cast<unsigned long long>(w) > adp::kMaxSearch) {
      throw py::value_error("search must be 'exact' or a whole number from 0 to " +
                            std::to_string(adp::kMaxSearch) + ", not " + std::to_string(w));
    }
    o.width = static_cast<std::size_t>(w);
  } else {
    throw py::type_error("search must be an int or 'exact', not " + type_name(search));
  }
  if (threads.is_none()) {
    // None is resolved to a number here, so the rest of the module can rely on threads being at
    // least 1.
    o.threads = usable_cpus();
  } else if (py::isinstance<py::int_>(threads) && !py::isinstance<py::bool_>(threads)) {
    const auto t = threads.cast<long long>();
    if (t < 1 || t > kMaxThreads) {
      throw py::value_error("threads must be None or a whole number from 1 to " +
                            std::to_string(kMaxThreads) + ", not " + std::to_string(t));
    }
    o.threads = static_cast<unsigned>(t);
  } else {
    throw py::type_error("threads must be None or an int, not " + type_name(threads));
  }
  return o;
}

// The one test that picks between the greedy coder and the search. Width 0 without exact means
// greedy; SearchStream refuses such options, so Encoder asks this before it makes one.
bool searched(const adp::SearchOptions& o) {
  return o.exact || o.width > 0;
}

// A buffer of the caller's, held (and so kept from moving) while it is read.
class Held {
 public:
  // Throws when no view can be had. The destructor does not run for an object whose constructor
  // threw, so nothing is released that was never acquired.
  Held(const py::handle& o, int flags, const char* what) {
    if (PyObject_GetBuffer(o.ptr(), &view_, flags) != 0) {
      // The failed call left a Python error pending. It is cleared so that the calls below start
      // without one and the caller sees the message thrown here instead.
      PyErr_Clear();
      // Why it failed: no buffer at all, or one that is not contiguous.
      if (!PyObject_CheckBuffer(o.ptr())) {
        throw py::type_error(std::string(what) + " must be a buffer (bytes, numpy array...), not " +
                             type_name(o));
      }
      throw py::value_error(std::string(what) + " must be contiguous");
    }
    held_ = true;
  }
  ~Held() {
    // Releasing a buffer needs the GIL, so a Held has to outlive any block that gives the GIL up.
    // The functions here declare theirs before such a block.
    if (held_) PyBuffer_Release(&view_);
  }
  // A copy would release the same view twice. Samples and Bytes hold a Held by value and so cannot
  // be copied or moved either.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// In the buffer protocol a null format means unsigned bytes, which is "B".
std::string format_of(const Py_buffer& v) {
  return v.format ? v.format : "B";
}

// 16-bit signed samples: '<h' is little-endian, 'h', '=h' and '@h' native.
bool int16_format(const std::string& f, bool& swapped) {
  // Returns whether the format is a 16-bit integer; swapped tells whether its byte order differs
  // from this machine's. On a little-endian host ">h" gives false != true, so swapped, while "<h"
  // gives true != true, so not swapped.
  swapped = false;
  if (f == "h" || f == "=h" || f == "@h") return true;
  if (f == "<h" || f == ">h" || f == "!h") {
    swapped = (f == "<h") != (std::endian::native == std::endian::little);
    return true;
  }
  return false;
}

// A one-dimensional array of 16-bit samples as the coder reads them: little-endian bytes, in
// the caller's memory where it is contiguous and little-endian, else copied.
class Samples {
 public:
  // PyBUF_RECORDS_RO asks for format and strides but for neither write access nor contiguity, so
  // read-only arrays and slices such as a[::2] are accepted; the slices are copied below.
  Samples(const py::handle& o, const char* what) : held_(o, PyBUF_RECORDS_RO, what) {
    const Py_buffer& v = held_.view();
    bool swapped = false;
    if (!int16_format(format_of(v), swapped) || v.itemsize != 2) {
      std::string dtype = format_of(v);
      // Where the object has a dtype, its name reads better in the message than the buffer's
      // format code: float64 rather than d.
      if (py::hasattr(o, "dtype")) dtype = py::str(o.attr("dtype"));
      throw py::type_error(std::string(what) + " must be 16-bit integers (numpy.int16), not " +
                           dtype);
    }
    // Must come before shape[0] is read: a zero-dimensional buffer has no shape entry.
    if (v.ndim != 1) {
      throw py::value_error(std::string(what) + " must be one-dimensional, not of " +
                            std::to_string(v.ndim) + " dimensions");
    }
    count_ = static_cast<std::size_t>(v.shape[0]);
    // Null strides mean contiguous, and with at most one sample the stride is never used to step,
    // so its value does not matter.
    const bool contiguous = v.strides == nullptr || v.strides[0] == 2 || count_ <= 1;
    // Until here swapped was relative to the host; the coder wants little-endian. On a big-endian
    // host the flip turns "<h" from swapped into usable in place, and native "h" into data that
    // must be swapped.
    if (std::endian::native == std::endian::big) swapped = !swapped;
    if (contiguous && !swapped) {
      bytes_ = {static_cast<const std::byte*>(v.buf), 2 * count_};
      return;
    }
    copy_.resize(2 * count_);
    const auto* base = static_cast<const std::byte*>(v.buf);
    const Py_ssize_t stride = v.strides ? v.strides[0] : 2;
    for (std::size_t i = 0; i < count_; ++i) {
      // The index is made signed because a stride may be negative. For a[::-1] buf points at the
      // last element in memory and the stride is -2, so sample 3 is read at base - 6.
      const std::byte* s = base + static_cast<Py_ssize_t>(i) * stride;
      // The low byte goes first whatever the source's order: a big-endian 12 34 is stored as 34
      // 12.
      copy_[2 * i] = swapped ? s[1] : s[0];
      copy_[2 * i + 1] = swapped ? s[0] : s[1];
    }
    bytes_ = copy_;
  }

  std::span<const std::byte> bytes() const { return bytes_; }
  std::size_t count() const { return count_; }
  std::int16_t at(std::size_t i) const { return adp::sample_at(bytes_, i); }

 private:
  // Keeps the caller's buffer exported for as long as bytes_ may point into it.
  Held held_;
  std::size_t count_ = 0;
  // Filled only when the samples could not be read in place; bytes_ then points into it.
  std::vector<std::byte> copy_;
  std::span<const std::byte> bytes_;
};

// Bytes: any contiguous buffer of one-byte items (bytes, bytearray, memoryview, uint8 arrays).
class Bytes {
 public:
  // Requires C-contiguous memory but not one dimension. A 3 by 4 uint8 array passes and is read as
  // 12 bytes in row order, since len counts the bytes of the whole buffer.
  Bytes(const py::handle& o, const char* what) : held_(o, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS, what) {
    const Py_buffer& v = held_.view();
    const std::string f = format_of(v);
    if (v.itemsize != 1 || (f != "B" && f != "b" && f != "c" && f != "<B" && f != "=B")) {
      std::string dtype = f;
      if (py::hasattr(o, "dtype")) dtype = py::str(o.attr("dtype"));
      throw py::type_error(std::string(what) + " must be bytes (or a buffer of uint8), not " +
                           dtype);
    }
    bytes_ = {static_cast<const std::uint8_t*>(v.buf), static_cast<std::size_t>(v.len)};
  }
  std::span<const std::uint8_t> codes() const { return bytes_; }
  std::span<const std::byte> raw() const { return std::as_bytes(bytes_); }

 private:
  Held held_;
  std::span<const std::uint8_t> bytes_;
};

// A bytes object of n bytes that `fill` writes, without the GIL.
template <class Fill>
py::bytes make_bytes(std::size_t n, Fill&& fill) {
  // A null source makes a bytes object with uninitialised contents, so fill has to write all n
  // bytes. Writing into it is allowed only because no Python code has seen the object yet.
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (b == nullptr) throw py::error_already_set();
  // Takes over the new reference without adding one, so the object is freed if fill throws.
  py::bytes out = py::reinterpret_steal<py::bytes>(b);
  auto* p = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
  {
    // Lives in its own inner block: if fill throws, the GIL is taken back before out drops its
    // reference.
    py::gil_scoped_release nogil;
    fill(std::span<std::uint8_t>(p, n));
  }
  return out;
}

py::bytes to_bytes(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Codes: the stream of `src` (dst.size() bytes, samples past src coding as silence), greedy or
// searched.
void code_stream(std::span<std::uint8_t> dst, std::span<const std::byte> src,
                 const adp::SearchOptions& o) {
  if (searched(o)) {
    adp::search_encode(dst, src, o);
  } else {
    adp::encode_parallel(dst, src, o.threads);
  }
}

// The coded file of `data` (the bytes after the header of a file of `length` bytes).
void code_file(std::span<std::uint8_t> file, std::span<const std::byte> data,
               const adp::SearchOptions& o) {
  if (searched(o)) {
    // convert keeps charge of the layout and the 0x00 tail; the search fills just the coded bytes
    // it is handed.
    adp::convert(file, data, [&](std::span<std::uint8_t> d, std::span<const std::byte> s) {
      adp::search_encode(d, s, o);
    });
  } else {
    adp::convert(file, data, o.threads);
  }
}

// The canonical WAVE file of n samples: 44 bytes of header, then the samples.
std::uint64_t canonical_length(std::size_t samples) {
  // Turns a sample count into the file length that layout_for expects. 1000 samples give 2044, so
  // the coded file has 2044 / 4 + 10 = 521 bytes; the data make 500 pairs and coded_bytes is
  // min(1000, 521) = 521, so the last 21 bytes code silence and there is no tail.
  return adp::kHeaderBytes + 2 * std::uint64_t{samples};
}

py::bytes encode(const py::object& samples, const py::object& search, const py::object& threads,
                 bool file) {
  // Options and samples are checked before the output is allocated, so bad arguments raise before
  // any coding.
  const adp::SearchOptions o = search_of(search, threads);
  const Samples s(samples, "samples");
  if (!file) {
    // Rounds up: 5 samples give 3 bytes, the last one pairing sample 4 with silence.
    return make_bytes(s.count() / 2 + s.count() % 2,
                      [&](std::span<std::uint8_t> dst) { code_stream(dst, s.bytes(), o); });
  }
  const adp::Layout layout = adp::layout_for(canonical_length(s.count()));
  return make_bytes(layout.fileBytes, [&](std::span<std::uint8_t> dst) {
    // dataBytes is the smaller of two bytes per sample and the cap, so first() never asks for more
    // than the samples hold; what lies past the cap is dropped here.
    code_file(dst, s.bytes().first(layout.dataBytes), o);
  });
}

py::array_t<std::int16_t> decode(const py::object& data) {
  const Bytes b(data, "data");
  // Each byte holds two codes, so the array has twice as many samples as data has bytes. It is
  // created, and its pointer taken, while the GIL is still held.
  py::array_t<std::int16_t> out(static_cast<py::ssize_t>(2 * b.codes().size()));
  std::int16_t* p = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    adp::Decoder d;
    std::span<std::int16_t> levels(p, 2 * b.codes().size());
    adp::decode(d, b.codes(), levels);
    // The decoder writes levels 0 to 511 into the result array itself and they are turned into
    // samples in place: level 0 becomes -32704, 256 becomes 64 and 511 becomes 32704.
    for (std::int16_t& v : levels) v = adp::sample_of(v);
  }
  return out;
}

py::bytes convert(const py::object& fileBytes, const py::object& search,
                  const py::object& threads) {
  const adp::SearchOptions o = search_of(search, threads);
  const Bytes b(fileBytes, "file_bytes");
  // The length is that of the given file as it stands, header included. A 20-byte source gives 20
  // / 4 + 10 = 15 bytes with no data to code, so all of them are tail.
  const adp::Layout layout = adp::layout_for(b.raw().size());
  return make_bytes(layout.fileBytes, [&](std::span<std::uint8_t> dst) {
    code_file(dst, adp::source_data(b.raw()), o);
  });
}

// The streaming coder: samples in pieces, coded bytes out as they are made. Greedy codes come
// as the samples do; searched ones at finish(), where the never-worse guard decides each
// state's codes from the whole stream. With file=True the bytes are the coded file of the
// samples' canonical WAVE file, as encode(file=True) gives.
class Encoder {
 public:
  // Chooses one of four modes for the object's life: searched file (stream_), greedy file
  // (convert_), searched stream (samples gathered in held_) and greedy stream (code_pairs). feed
  // and rest test for them in this same order and have to agree.
  Encoder(const py::object& search, const py::object& threads, bool file)
      : options_(search_of(search, threads)), file_(file) {
    const auto put = [](std::vector<std::uint8_t>& to) {
      // The sink refers to the member vector itself, so the Encoder must stay where it was built;
      // its mutex already makes it impossible to copy or move. Returning true tells the stream to
      // go on.
      return [&to](std::span<const std::uint8_t> b) {
        to.insert(to.end(), b.begin(), b.end());
        return true;
      };
    };
    if (file_ && searched(options_)) {
      stream_.emplace(options_, put(out_), put(greedy_));
    } else if (file_) {
      convert_.emplace(put(out_));
    }
  }

  py::bytes feed(const py::object& samples) {
    // Checked and held before the GIL is given up, and released after it is back.
    const Samples s(samples, "samples");
    std::vector<std::uint8_t> ready;
    bool over = false;
    {
      // The GIL is not taken again while the lock is held: a thread that waits for the lock
      // holds the GIL.
      py::gil_scoped_release nogil;
      // Declared after nogil and so destroyed before it: the lock is free by the time this thread
      // waits for the GIL.
      const std::lock_guard<std::mutex> lock(mutex_);
      // Only noted here; the exception is thrown below, once the lock is released and the GIL is
      // held again.
      over = finished_;
      if (!over) {
        // Counts samples past the cap too, since layout_for needs the whole length and does its
        // own capping.
        count_ += s.count();
        if (stream_) {
          // Nothing is handed out yet: both streams pile up in out_ and greedy_, because finish()
          // decides which one each state's codes come from.
          stream_->take(s.bytes());
        } else if (convert_) {
          convert_->take(s.bytes());
          // Empties out_ for the next piece while the vector that the sink refers to stays the
          // same object. The stream hands out a buffer at a time, so a short feed may return no
          // bytes.
          ready.swap(out_);
        } else if (searched(options_)) {
          // The search here runs over the whole stream at once, so the samples are copied and
          // kept, two bytes each, until finish().
          held_.insert(held_.end(), s.bytes().begin(), s.bytes().end());
        } else {
          ready = code_pairs(s.bytes());
        }
      }
    }
    if (over) throw py::value_error("this Encoder has finished: make a new one");
    return to_bytes(ready);
  }

  py::bytes finish() {
    std::vector<std::uint8_t> ready;
    bool over = false;
    {
      py::gil_scoped_release nogil;
      const std::lock_guard<std::mutex> lock(mutex_);
      over = finished_;
      if (!over) {
        // Set before rest() runs, so that if coding throws, the Encoder still counts as finished
        // and a second call does not start again on half-used state.
        finished_ = true;
        ready = rest();
      }
    }
    if (over) throw py::value_error("this Encoder has finished: make a new one");
    return to_bytes(ready);
  }

  std::size_t samples() {
    // Waits for the lock without the GIL, so that other Python threads keep running while a long
    // feed or finish holds it.
    const py::gil_scoped_release nogil;
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool finished() {
    const py::gil_scoped_release nogil;
    const std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  // What finish() returns: the codes not given yet.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> ready;
    // Used by the two file modes, which need the source's full length for the layout.
    const std::uint64_t length = canonical_length(count_);
    if (stream_) {
      const adp::SearchStream::Result r = stream_->finish(length);
      const std::uint8_t mask = r.greedyMask;
      for (std::size_t k = 0; k < out_.size() && k < greedy_.size(); ++k) {
        // Takes the masked nibbles from the greedy stream and the others from the searched one.
        // With mask 0x0F, searched 0xA7 and greedy 0x53 give 0xA0 | 0x03 = 0xA3: state 0 keeps its
        // greedy codes and state 1 the searched ones.
        out_[k] = static_cast<std::uint8_t>((out_[k] & ~mask) | (greedy_[k] & mask));
      }
      ready.swap(out_);
    } else if (convert_) {
      convert_->finish(length);
      ready.swap(out_);
    } else if (searched(options_)) {
      // Four bytes of samples make one coded byte, rounded up: 5 samples are 10 bytes and give 2 +
      // 1 = 3.
      ready.resize(held_.size() / 4 + (held_.size() % 4 != 0));
      adp::search_encode(ready, held_, options_);
    } else if (pending_) {
      // The lone sample's partner is silence, as past the end of a whole stream.
      const std::byte pair[4] = {lone_[0], lone_[1], std::byte{0}, std::byte{0}};
      pending_ = false;
      ready = code_pairs(pair);
    }
    return ready;
  }

  // The greedy codes of whole pairs, a lone last sample kept for the next piece.
  std::vector<std::uint8_t> code_pairs(std::span<const std::byte> bytes) {
    // Has to live as long as the function, because bytes may be pointed at it below.
    std::vector<std::byte> joined;
    if (pending_) {
      joined.reserve(bytes.size() + 2);
      // The sample left over from the last piece goes in front, since pairing runs across pieces.
      // With one pending and 4 new samples there are 10 bytes: 2 pairs are coded and the last
      // sample waits in its turn.
      joined.insert(joined.end(), lone_, lone_ + 2);
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      bytes = joined;
      pending_ = false;
    }
    const std::size_t pairs = bytes.size() / 4;
    std::vector<std::uint8_t> codes(pairs);
    // a_ and b_ carry the two coder states from piece to piece, which makes the codes independent
    // of how the samples were cut up.
    adp::encode_from(codes, bytes.first(4 * pairs), 0, a_, b_);
    // The input is whole 16-bit samples, so the remainder is either 0 or 2 bytes, exactly one
    // sample.
    if (bytes.size() % 4 != 0) {
      lone_[0] = bytes[4 * pairs];
      lone_[1] = bytes[4 * pairs + 1];
      pending_ = true;
    }
    return codes;
  }

  adp::SearchOptions options_;
  bool file_;
  // Guards the changing members below. feed and finish work without the GIL, so two Python threads
  // can be inside the same Encoder at once.
  std::mutex mutex_;
  bool finished_ = false;
  std::size_t count_ = 0;
  // The states of the greedy stream mode; the other modes keep theirs elsewhere.
  adp::CoderState a_, b_;
  // True while lone_ holds a sample whose partner has not come yet.
  bool pending_ = false;
  std::byte lone_[2]{};
  std::vector<std::byte> held_;
  // Declared before convert_ and stream_ so as to be destroyed after them: their sinks refer to
  // this vector and to greedy_.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> greedy_;
  std::optional<adp::StreamConvert> convert_;
  std::optional<adp::SearchStream> stream_;
};

// What adptool compare tells of a decoded stream against its source.
struct Measurement {
  std::uint32_t rate = 0;
  // Samples in a 20 ms frame: at 22050 Hz, (22050 + 25) / 50 = 441.
  std::size_t frameSamples = 0;
  std::uint64_t samples = 0;
  std::optional<double> snrDb;
  std::uint64_t peakError = 0;
  std::size_t peakAt = 0;
  std::uint64_t steadySamples = 0;
  std::optional<double> steadySnrDb;
  // Empty, rather than 0, when the source has no samples past the first kSteadyFrom (32).
  std::optional<std::uint64_t> steadyPeakError;
  // Set, like wrapped, only when measure() decoded the codes itself; plain samples do not show
  // what the updates did.
  std::optional<std::uint64_t> clamped;
  std::optional<std::uint64_t> wrapped;
  std::uint64_t frames = 0;
  std::uint64_t framesCounted = 0;
  std::optional<double> segmentalSnrDb;
  // Each frame's start in seconds and its clamped SNR, lowest SNR first, at most
  // SegmentalSnr::kWorst of them.
  std::vector<std::pair<double, std::optional<double>>> worstFrames;
  std::optional<double> gainDb;
};

// The item size of a buffer, 0 for an object with none (which Samples then refuses).
Py_ssize_t item_size(const py::handle& o) {
  Py_buffer v{};
  // Asks for strides so that a non-contiguous array still reports its item size; whether it is
  // acceptable is left to Bytes or Samples, which take their own view.
  if (PyObject_GetBuffer(o.ptr(), &v, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return 0;
  }
  const Py_ssize_t size = v.itemsize;
  PyBuffer_Release(&v);
  return size;
}

// The gain g of the least-squares fit decoded = g * source is the cross sum over the sum of
// squares, given in dB: a cross sum half as large as the squares gives about -6.02. A silent
// source, or a fit that is not positive, has no such logarithm and gives nothing.
std::optional<double> fitted_gain_db(const adp::Measure& m) {
  const auto squares = static_cast<double>(m.steady().signal);
  const auto cross = static_cast<double>(m.steady_cross());
  if (squares <= 0 || cross <= 0) return std::nullopt;
  return 20 * std::log10(cross / squares);
}

Measurement measure(const py::object& source, const py::object& decoded, std::uint32_t rate) {
  // The frame starts are divided by the rate further down, so 0 has to be refused.
  if (rate == 0) throw py::value_error("rate must be at least 1 Hz");
  const Samples s(source, "source");
  // Coded bytes (a buffer of one-byte items) are decoded here, which also counts clamps and
  // wraps; samples are taken as they are.
  const bool coded = item_size(decoded) == 1;
  // At most one of these two is filled. They are optional and built with emplace because neither
  // type can be moved.
  std::optional<Bytes> codes;
  std::optional<Samples> played;
  if (coded) {
    codes.emplace(decoded, "decoded");
    // A source of odd length needs the extra half byte: 5 samples take at least 3 coded bytes.
    // This also keeps the subspan calls below within the codes.
    if (2 * codes->codes().size() < s.count()) {
      throw py::value_error("decoded holds " + std::to_string(2 * codes->codes().size()) +
                            " samples, fewer than the source's " + std::to_string(s.count()));
    }
  } else {
    played.emplace(decoded, "decoded");
    if (played->count() < s.count()) {
      throw py::value_error("decoded holds " + std::to_string(played->count()) +
                            " samples, fewer than the source's " + std::to_string(s.count()));
    }
  }
  Measurement r;
  r.rate = rate;
  {
    py::gil_scoped_release nogil;
    // worstFrom stays 0, so the start-up frames may be among the worst, and with no rate passed no
    // weighted figure is made.
    adp::Measure m(adp::frame_length(rate));
    if (codes) {
      std::uint64_t clamped = 0, wrapped = 0;
      // Lives outside the loop so that its states run on from block to block; a fresh one per
      // block would restart the stream.
      adp::Decoder d;
      constexpr std::size_t kBlock = 4096;
      std::vector<std::int16_t> levels(2 * kBlock);
      std::vector<adp::UpdateEvents> events(2 * kBlock);
      for (std::size_t first = 0; first < s.count(); first += 2 * kBlock) {
        // first is always even, so first / 2 is the exact byte to go on from, and the byte count
        // rounds up. For 8195 samples the second block starts at 8192 with 3 left and decodes (3 +
        // 1) / 2 = 2 bytes.
        const std::size_t bytes = std::min(kBlock, (s.count() - first + 1) / 2);
        const std::size_t n =
            adp::decode(d, codes->codes().subspan(first / 2, bytes), levels, events);
        // The second condition drops the level decoded for the missing partner of an odd last
        // sample, so neither its error nor its events are counted.
        for (std::size_t i = 0; i < n && first + i < s.count(); ++i) {
          clamped += events[i].clamped;
          wrapped += events[i].wrapped;
          m.add(s.at(first + i), adp::sample_of(levels[i]));
        }
      }
      r.clamped = clamped;
      r.wrapped = wrapped;
    } else {
      for (std::size_t i = 0; i < s.count(); ++i) m.add(s.at(i), played->at(i));
    }
    r.frameSamples = m.segmental().frame_length();
    r.samples = m.all().samples;
    r.snrDb = m.all_db();
    r.peakError = m.peak().error;
    r.peakAt = m.peak().at;
    r.steadySamples = m.steady().samples;
    r.steadySnrDb = m.steady_db();
    if (m.steady().samples) r.steadyPeakError = m.steady_peak().error;
    r.frames = m.segmental().frames();
    r.framesCounted = m.segmental().counted();
    r.segmentalSnrDb = m.segmental().mean_db();
    for (const adp::FrameSnr& f : m.segmental().worst()) {
      // Sample index to seconds: a frame that starts at sample 441 at 22050 Hz is reported at
      // 0.02.
      r.worstFrames.emplace_back(static_cast<double>(f.start) / rate, f.db);
    }
    r.gainDb = fitted_gain_db(m);
  }
  return r;
}

#ifdef ADP_PYTHON_READER
// adptool's reading of a sound file: any file libsndfile reads, mixed (or one channel picked),
// resampled with libsoxr, the gain applied and rounded to 16 bits, as adptool encode reads it.
py::tuple read_sound(const std::string& path, const py::object& rate, unsigned channel,
                     double gainDb, bool normalize) {
  adptool::ReadOptions o;
  if (rate.is_none()) {
    // For the reader, 0 stands for the source's own rate.
    o.rate = 0;
  } else {
    if (!py::isinstance<py::int_>(rate) || py::isinstance<py::bool_>(rate)) {
      throw py::type_error("rate must be None or an int, not " + type_name(rate));
    }
    const auto r = rate.cast<long long>();
    if (r < adptool::kMinRate || r > adptool::kMaxRate) {
      throw py::value_error("rate must be from " + std::to_string(adptool::kMinRate) + " to " +
                            std::to_string(adptool::kMaxRate) + " Hz, not " + std::to_string(r));
    }
    o.rate = static_cast<std::uint32_t>(r);
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(gainDb >= -adptool::kMaxGainDb && gainDb <= adptool::kMaxGainDb)) {
    throw py::value_error("gain_db must be within " + std::to_string(adptool::kMaxGainDb) +
                          " dB either way");
  }
  o.channel = channel;
  o.gainDb = gainDb;
  o.normalize = normalize;
  std::string why;
  std::optional<adptool::Samples> s;
  {
    py::gil_scoped_release nogil;
    s = adptool::read_samples(path, o, {}, why);
  }
  // An empty result means the reading failed, with the reason in why. It is raised here, where the
  // GIL is held again.
  if (!s) throw py::value_error(why);
  const std::size_t n = s->data.size() / 2;
  py::array_t<std::int16_t> out(static_cast<py::ssize_t>(n));
  std::int16_t* p = out.mutable_data();
  for (std::size_t i = 0; i < n; ++i) p[i] = adp::sample_at(s->data, i);
  py::list warnings;
  // The details of the reading are optional, so the list of warnings stays empty without them.
  if (s->reading) {
    for (const std::string& w : adptool::reading_warnings(*s->reading)) warnings.append(w);
  }
  return py::make_tuple(out, s->rate, warnings);
}

// A whole file written as adptool writes its coded files: a temporary file in the same folder,
// renamed over `path` once complete, so that `path` never holds part of a file.
void write_file(const std::string& path, const py::object& data) {
  const Bytes b(data, "data");
  std::string why;
  bool ok = false;
  {
    py::gil_scoped_release nogil;
    ok = common::files::write_atomically(path, {b.raw()}, why);
  }
  if (!ok) {
    // Sets the Python error by hand, then throws error_already_set, which picks up the pending
    // error and carries it to the caller as an OSError.
    PyErr_SetObject(PyExc_OSError, py::str(path + ": " + why).ptr());
    throw py::error_already_set();
  }
}
#endif

}  // namespace

// The name given here must match the compiled module's file name, or Python cannot find its init
// function on import.
PYBIND11_MODULE(_adpcm, m) {
  m.doc() = "The 4-bit ADPCM coder of adpenc and adptool over numpy arrays and buffers.";
  m.attr("__version__") = adp::version();
  m.attr("MAX_SEARCH") = adp::kMaxSearch;
  m.attr("DEFAULT_SEARCH") = adp::kDefaultSearch;
  m.attr("PLAY_RATE") = adp::kPlayRate;

  m.def("encode", &encode, py::arg("samples"), py::kw_only(),
        py::arg("search") = adp::kDefaultSearch, py::arg("threads") = py::none(),
        py::arg("file") = false,
        R"(Codes 16-bit samples into the 4-bit stream, two codes a byte.

samples: a one-dimensional buffer of int16 (numpy.int16 arrays, array('h'), ...), read in place
    where it is contiguous.
search: how hard to search for codes that decode closer to the samples, as adptool encode's
    --search: 0 gives adpenc's own codes, 1 to 4096 a search that widens with the number
    (12, the default, is adptool's), "exact" the least error there is (slow). The bytes never
    depend on `threads`.
threads: threads to code on; None for every processor this process may use.
file: False gives the stream alone, (len(samples) + 1) // 2 bytes; True the whole coded file
    that adptool encode writes for these samples (that of their canonical WAVE file: the
    length rule, the cap and the tail).

Raises TypeError for samples that are not int16 and ValueError for more than one dimension or
a search or thread count out of range.)");
  m.def("decode", &decode, py::arg("data"),
        R"(Decodes a coded stream (any bytes) into numpy.int16 samples, two a byte, as the player
plays them from fresh states.)");
  // The default search is 0 here but kDefaultSearch in encode, so the two give different codes for
  // the same samples unless search is passed.
  m.def("convert", &convert, py::arg("file_bytes"), py::kw_only(), py::arg("search") = 0,
        py::arg("threads") = py::none(),
        R"(adpenc's whole conversion of a source file held in memory: its first 44 bytes skipped,
the rest coded as little-endian 16-bit samples up to the cap, the coded file's length from the
source's and a tail of 0x00 where the data run short. With search=0 (the default) the bytes are
adpenc's; with a search, those of adptool encode --raw --search.)");

  py::class_<Encoder>(m, "Encoder", R"(Codes samples given in pieces: feed() returns the coded
bytes made so far, finish() the rest; together they are encode()'s bytes of all the samples with
the same settings. Without a search the codes come as the samples do; with one they come at
finish(), where each state's codes are decided from the whole stream.)")
      .def(py::init<const py::object&, const py::object&, bool>(), py::kw_only(),
           py::arg("search") = adp::kDefaultSearch, py::arg("threads") = py::none(),
           py::arg("file") = false)
      .def("feed", &Encoder::feed, py::arg("samples"),
           "Takes the next samples (int16, one-dimensional); returns the coded bytes now ready.")
      .def("finish", &Encoder::finish,
           "Codes what is left (a lone last sample paired with silence) and returns it.")
      .def_property_readonly("samples", &Encoder::samples, "The samples fed so far.")
      .def_property_readonly("finished", &Encoder::finished, "Whether finish() was called.");

  py::class_<Measurement>(m, "Measurement", "What adptool compare tells of a decoded stream.")
      .def_readonly("rate", &Measurement::rate)
      .def_readonly("frame_samples", &Measurement::frameSamples)
      .def_readonly("samples", &Measurement::samples)
      .def_readonly("snr_db", &Measurement::snrDb)
      .def_readonly("peak_abs_error", &Measurement::peakError)
      .def_readonly("peak_at", &Measurement::peakAt)
      .def_readonly("steady_samples", &Measurement::steadySamples)
      .def_readonly("steady_snr_db", &Measurement::steadySnrDb)
      .def_readonly("steady_peak_abs_error", &Measurement::steadyPeakError)
      .def_readonly("clamped", &Measurement::clamped)
      .def_readonly("wrapped", &Measurement::wrapped)
      .def_readonly("frames", &Measurement::frames)
      .def_readonly("frames_counted", &Measurement::framesCounted)
      .def_readonly("segmental_snr_db", &Measurement::segmentalSnrDb)
      .def_readonly("worst_frames", &Measurement::worstFrames)
      .def_readonly("gain_db", &Measurement::gainDb)
      .def("__repr__", [](const Measurement& r) {
        // Shows a missing figure as None, as Python does, and a present one with six decimals.
        const auto db = [](const std::optional<double>& v) {
          return v ? std::to_string(*v) : std::string("None");
        };
        return "<Measurement samples=" + std::to_string(r.samples) + " snr_db=" + db(r.snrDb) +
               " steady_snr_db=" + db(r.steadySnrDb) + " segmental_snr_db=" + db(r.segmentalSnrDb) +
               ">";
      });
  m.def("measure", &measure, py::arg("source"), py::arg("decoded"), py::kw_only(),
        py::arg("rate") = adp::kPlayRate,
        R"(The figures adptool compare gives of a decoded stream against its source samples.

source: int16 samples. decoded: the coded bytes (bytes, bytearray, memoryview or uint8), which
are decoded here and also give the counts of clamped and wrapped updates, or decoded int16
samples (clamped and wrapped are then None). Only the first len(source) decoded samples count;
fewer is a ValueError. rate: the samples' rate, for the 20 ms frames of the segmental SNR.)");

#ifdef ADP_PYTHON_READER
  // Lets Python code ask whether read_sound and _write_file exist in this build before calling
  // them.
  m.attr("HAS_READER") = true;
  m.def("read_sound", &read_sound, py::arg("path"), py::kw_only(), py::arg("rate") = adp::kPlayRate,
        py::arg("channel") = 0u, py::arg("gain_db") = 0.0, py::arg("normalize") = false,
        R"(Reads a sound file as adptool encode reads it: any file libsndfile reads, its channels
mixed (or channel N from 1), resampled to `rate` (None: the source's own) with libsoxr, the gain
applied, rounded to 16 bits and cut at adpenc's cap. Returns (samples, rate, warnings). Raises
ValueError with adptool's reason where the file cannot be read.)");
  m.def("_write_file", &write_file, py::arg("path"), py::arg("data"),
        "Writes data as the file path, replacing it only once complete (OSError on failure).");
#else
  m.attr("HAS_READER") = false;
#endif
}
