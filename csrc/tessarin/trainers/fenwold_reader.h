// The trainers' checkpoint reader: a checked zip archive and a restricted
// unpickler that rebuild tensors and plain data and nothing else, so that a
// crafted checkpoint can neither run code nor hand out bytes from outside its
// records. Included only by fenwold.cpp.
#pragma once

#include "common/torch_api.h"
#include <ATen/ops/empty.h>
#include <caffe2/serialize/versions.h>
#include <torch/csrc/Dtype.h>
#include <torch/csrc/DynamicTypes.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace fenwold {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

// Storage class names in a checkpoint's pickle, and the element types they carry.
const std::pair<const char*, const char*> kStorageTypes[] = {
    {"FloatStorage", "float32"},   {"DoubleStorage", "float64"},
    {"HalfStorage", "float16"},    {"BFloat16Storage", "bfloat16"},
    {"LongStorage", "int64"},      {"IntStorage", "int32"},
    {"ShortStorage", "int16"},     {"CharStorage", "int8"},
    {"ByteStorage", "uint8"},      {"BoolStorage", "bool"},
    {"ComplexFloatStorage", "complex64"}, {"ComplexDoubleStorage", "complex128"},
};

[[noreturn]] void refuse(const std::string& what) {
  tc::raise(py::module_::import("pickle").attr("UnpicklingError").ptr(), what);
}

// ---------------------------------------------------------------------------
// Quoting what a checkpoint holds
//
// A message quotes a value from a file only through these: a repr of at most
// kQuoteLimit characters ("…" when cut), built without walking more of the
// value than it shows, so a small file whose values nest or repeat many times
// over never becomes a huge message.

constexpr size_t kQuoteLimit = 80;

// `text` cut to at most `limit` bytes on a character boundary, "…" marking the cut.
std::string cut_text(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// Python's tuple form of a shape: "(2, 3)", "(3,)", "()".
std::string shape_text(c10::IntArrayRef sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) out += (i ? ", " : "") + std::to_string(sizes[i]);
  return out + (sizes.size() == 1 ? ",)" : ")");
}

// An integer that fits 64 bits (booleans are not integers here).
bool int64_value(py::handle v, long long* out = nullptr) {
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return false;
  if (out) *out = value;
  return true;
}

void append_repr(py::handle v, std::string& out, size_t limit) {
  if (out.size() > limit) return;
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
    py::object head = tc::steal(PySequence_GetSlice(p, 0, static_cast<Py_ssize_t>(limit) + 1));
    out += tc::str(py::repr(head));
  } else if (PyLong_Check(p) && !PyBool_Check(p)) {
    long long value = 0;
    out += int64_value(v, &value) ? std::to_string(value) : std::string("<int too large to show>");
  } else if (p == Py_None || PyBool_Check(p) || PyFloat_Check(p) || PyType_Check(p) || THPDtype_Check(p)) {
    out += tc::str(py::repr(v));
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    const bool list = PyList_Check(p);
    const Py_ssize_t n = list ? PyList_GET_SIZE(p) : PyTuple_GET_SIZE(p);
    out += list ? "[" : "(";
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (out.size() > limit) return;
      if (i) out += ", ";
      append_repr(list ? PyList_GET_ITEM(p, i) : PyTuple_GET_ITEM(p, i), out, limit);
    }
    out += list ? "]" : (n == 1 ? ",)" : ")");
  } else if (PyDict_Check(p)) {
    out += "{";
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (bool first = true; PyDict_Next(p, &pos, &key, &value); first = false) {
      if (out.size() > limit) return;
      if (!first) out += ", ";
      append_repr(key, out, limit);
      out += ": ";
      append_repr(value, out, limit);
    }
    out += "}";
  } else if (THPVariable_Check(p)) {
    out += "<tensor of size " + shape_text(THPVariable_Unpack(p).sizes()) + ">";
  } else {
    out += std::string("<") + Py_TYPE(p)->tp_name + " object>";
  }
}

// repr(v), at most kQuoteLimit characters.
std::string bounded_repr(py::handle v) {
  std::string out;
  append_repr(v, out, kQuoteLimit);
  return cut_text(out, kQuoteLimit);
}

// A name from a file (a parameter, a key): itself when it is short printable
// text, else its bounded repr.
std::string quote_name(py::handle v) {
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p) && PyUnicode_GET_LENGTH(p) > 0 &&
      PyUnicode_GET_LENGTH(p) <= static_cast<Py_ssize_t>(kQuoteLimit) && tc::truthy(v.attr("isprintable")()))
    return tc::str(v);
  return bounded_repr(v);
}

// "a list", "an int": the kind of a value, for messages.
std::string a_type(py::handle v) {
  const std::string name = Py_TYPE(v.ptr())->tp_name;
  return (std::string("aeiouAEIOU").find(name[0]) == std::string::npos ? "a " : "an ") + name;
}

// The text of a caught exception for a message: str(e), or the exception's kind
// when that is empty (a MemoryError), cut when a foreign message runs long.
std::string error_text(const py::error_already_set& e) {
  std::string text;
  try {
    text = tc::str(e.value());
  } catch (py::error_already_set&) {
    text.clear();
  }
  if (text.empty()) text = tc::str(py::handle(e.type()).attr("__name__"));
  return cut_text(text, 1000);
}

// ---------------------------------------------------------------------------
// The checkpoint archive
//
// torch.save writes a zip archive of stored (never compressed) records in one
// folder: data.pkl, data/<key> for each storage, version and, since PyTorch 2,
// byteorder and .data/serialization_id. The archive's directory is read here
// from the file itself before PyTorch's reader opens it: that reader would
// inflate a compressed record (a small file unpacking to a huge storage),
// reads the record a name finds without telling its size first, and matches
// names regardless of case (so records are looked up here that way too).
// Every record must be stored, named once in any case and lie apart from
// every other: no byte of the file belongs to two records, so the records
// together hold no more than the file does. Each storage record is then read
// once however often the pickle names it; the directory, the version record
// and (on PyTorch 2) the serialization id are read again by PyTorch's reader
// when it opens the file.

uint64_t little_endian(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct ArchiveRecord {
  uint64_t header = 0;  // offset of its local header
  uint64_t start = 0;   // offset of its first byte
  uint64_t size = 0;    // its bytes
  std::string name;     // its full name, for messages
};

// ASCII letters in lower case, as PyTorch's zip reader compares names.
std::string lower_case(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

struct __attribute__((visibility("hidden"))) Archive {
  py::object file;  // the open file, an io.FileIO
  py::object fd, pread;
  uint64_t size = 0;
  // By name within the archive's folder, in lower case: the record PyTorch's
  // reader finds for a name in any case.
  std::unordered_map<std::string, ArchiveRecord> records;

  const ArchiveRecord* find(const std::string& name) const {
    auto found = records.find(lower_case(name));
    return found == records.end() ? nullptr : &found->second;
  }

  // Exactly `n` bytes of the file at `offset`.
  py::bytes read(uint64_t offset, uint64_t n) const {
    py::bytes chunk = pread(fd, py::int_(n), py::int_(offset));
    if (static_cast<uint64_t>(PyBytes_GET_SIZE(chunk.ptr())) != n) refuse("the checkpoint file is truncated");
    return chunk;
  }
};

// A record's name as bytes from the file, for a message.
std::string record_name(const std::string& name) {
  return quote_name(tc::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace")));
}

// Reads the archive's central directory (and each record's local header) from
// the file, as PyTorch's reader finds them: the end record closing the file,
// its zip64 form when present.
void read_directory(Archive& archive) {
  const uint64_t size = archive.size;
  const std::string not_archive = "not a checkpoint: the file does not end in a zip archive's directory";
  if (size < 22) refuse(not_archive);
  py::bytes end_bytes = archive.read(size - 22, 22);
  const char* end = PyBytes_AS_STRING(end_bytes.ptr());
  if (little_endian(end, 4) != 0x06054b50 || little_endian(end + 20, 2) != 0) refuse(not_archive);
  uint64_t entries = little_endian(end + 10, 2), cd_size = little_endian(end + 12, 4),
           cd_offset = little_endian(end + 16, 4), cd_end = size - 22;
  if (little_endian(end + 4, 2) != 0 || little_endian(end + 6, 2) != 0 || little_endian(end + 8, 2) != entries)
    refuse("not a checkpoint: a zip archive in several parts");
  if (size >= 22 + 20) {
    py::bytes locator_bytes = archive.read(size - 42, 20);
    const char* locator = PyBytes_AS_STRING(locator_bytes.ptr());
    if (little_endian(locator, 4) == 0x07064b50) {
      const uint64_t at = little_endian(locator + 8, 8);
      if (at > size - 42 || size - 42 - at < 56) refuse("not a checkpoint: its zip64 directory lies outside the file");
      py::bytes record_bytes = archive.read(at, 56);
      const char* record = PyBytes_AS_STRING(record_bytes.ptr());
      if (little_endian(record, 4) != 0x06064b50) refuse("not a checkpoint: its zip64 directory is damaged");
      entries = little_endian(record + 32, 8);
      cd_size = little_endian(record + 40, 8);
      cd_offset = little_endian(record + 48, 8);
      cd_end = at;
    }
  }
  if (cd_offset > cd_end || cd_size > cd_end - cd_offset || entries > cd_size / 46)
    refuse("not a checkpoint: its zip directory is damaged");

  py::bytes directory_bytes = archive.read(cd_offset, cd_size);
  const char* directory = PyBytes_AS_STRING(directory_bytes.ptr());
  std::string folder;
  std::vector<ArchiveRecord*> by_offset;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const char* e = directory + pos;
    if (cd_size - pos < 46 || little_endian(e, 4) != 0x02014b50) refuse("not a checkpoint: its zip directory is damaged");
    const uint64_t flags = little_endian(e + 8, 2), method = little_endian(e + 10, 2);
    uint64_t packed = little_endian(e + 20, 4), unpacked = little_endian(e + 24, 4), header = little_endian(e + 42, 4);
    const uint64_t name_len = little_endian(e + 28, 2), extra_len = little_endian(e + 30, 2),
                   comment_len = little_endian(e + 32, 2);
    if (cd_size - pos - 46 < name_len + extra_len + comment_len || little_endian(e + 34, 2) != 0)
      refuse("not a checkpoint: its zip directory is damaged");
    const std::string name(e + 46, name_len);
    auto quoted = [&name] { return record_name(name); };
    // Sizes and offsets too large for 32 bits sit in the zip64 extra field, in this order.
    uint64_t* const wide[] = {&unpacked, &packed, &header};
    const char* extra = e + 46 + name_len;
    for (uint64_t at = 0; at + 4 <= extra_len;) {
      const uint64_t id = little_endian(extra + at, 2), len = little_endian(extra + at + 2, 2);
      if (at + 4 + len > extra_len) refuse("not a checkpoint: record " + quoted() + " has a damaged extra field");
      if (id == 1) {
        uint64_t got = 0;
        for (uint64_t* value : wide)
          if (*value == 0xFFFFFFFF) {
            if (got + 8 > len) refuse("not a checkpoint: record " + quoted() + " has a damaged zip64 field");
            *value = little_endian(extra + at + 4 + got, 8);
            got += 8;
          }
      }
      at += 4 + len;
    }
    if (method != 0)
      refuse("record " + quoted() + " is compressed; a checkpoint holds its records stored, as torch.save writes them");
    if (flags & 1) refuse("record " + quoted() + " is encrypted");
    if (packed != unpacked) refuse("not a checkpoint: record " + quoted() + " has two sizes");
    if (i == 0) {
      const size_t slash = name.find('/');
      if (slash == std::string::npos) refuse("not a checkpoint: its records lie in no folder");
      folder = name.substr(0, slash + 1);
    }
    if (name.size() <= folder.size() || name.compare(0, folder.size(), folder) != 0)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive's folder");
    auto added =
        archive.records.emplace(lower_case(name.substr(folder.size())), ArchiveRecord{header, 0, unpacked, name});
    if (!added.second) refuse("not a checkpoint: the archive holds record " + quoted() + " twice");
    by_offset.push_back(&added.first->second);
    pos += 46 + name_len + extra_len + comment_len;
  }

  // Each record's bytes follow its local header and end before the next
  // record's header: no byte belongs to two records.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const ArchiveRecord* a, const ArchiveRecord* b) { return a->header < b->header; });
  uint64_t free_from = 0;
  for (ArchiveRecord* record : by_offset) {
    auto quoted = [record] { return record_name(record->name); };
    if (record->header < free_from) refuse("not a checkpoint: record " + quoted() + " overlaps another record");
    if (record->header > cd_offset || cd_offset - record->header < 30)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive");
    py::bytes local_bytes = archive.read(record->header, 30);
    const char* local = PyBytes_AS_STRING(local_bytes.ptr());
    if (little_endian(local, 4) != 0x04034b50) refuse("not a checkpoint: record " + quoted() + " has a damaged header");
    if (little_endian(local + 8, 2) != 0)
      refuse("record " + quoted() + " is compressed; a checkpoint holds its records stored, as torch.save writes them");
    const uint64_t start = record->header + 30 + little_endian(local + 26, 2) + little_endian(local + 28, 2);
    if (start > cd_offset || record->size > cd_offset - start)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive");
    record->start = start;
    free_from = start + record->size;
  }
}

// The format version in `record`, as PyTorch's reader will read it when it
// opens the file: decimal digits, white space around them allowed, within the
// versions this PyTorch reads (torch.save writes "3\n"). PyTorch's own parse
// would also take a sign, trailing text, or a negative number that wraps
// around to a small one, and fails with its internal text otherwise.
void check_version(const Archive& archive, const ArchiveRecord& record) {
  if (record.size > 32) refuse("not a checkpoint: its version record holds " + std::to_string(record.size) + " bytes");
  py::bytes raw = archive.read(record.start, record.size);
  const std::string text = raw.cast<std::string>();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  const std::string digits = text.substr(begin, end - begin);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    refuse("not a checkpoint: its version record holds " + bounded_repr(raw) + ", not a format version");
  const std::string number = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  uint64_t value = 0;
  if (number.size() <= 19)  // fits 64 bits
    for (char c : number) value = value * 10 + static_cast<uint64_t>(c - '0');
  constexpr uint64_t lowest = caffe2::serialize::kMinSupportedFileFormatVersion,
                     highest = caffe2::serialize::kMaxSupportedFileFormatVersion;
  if (number.size() > 19 || value < lowest || value > highest)
    refuse("checkpoint of format version " + number + "; this PyTorch reads format versions " +
           std::to_string(lowest) + " to " + std::to_string(highest));
}

// The file at `path`, opened for reading once it is known to be a regular file
// (a FIFO or a device is refused before it is opened; opening does not wait on
// one that replaces it meanwhile), with its archive directory read.
std::shared_ptr<Archive> open_archive(py::handle path) {
  py::object os = tc::module_attr("os");
  py::object stat = py::module_::import("stat");
  auto regular = [&](py::handle st) { return tc::truthy(stat.attr("S_ISREG")(st.attr("st_mode"))); };
  if (!regular(os.attr("stat")(path))) refuse(tc::str(py::str(path)) + " is not a regular file");
  const long long flags = os.attr("O_RDONLY").cast<long long>() | os.attr("O_NONBLOCK").cast<long long>() |
                          os.attr("O_CLOEXEC").cast<long long>();
  py::object fd = os.attr("open")(path, flags);
  auto archive = std::make_shared<Archive>();
  try {
    archive->file = py::module_::import("io").attr("FileIO")(fd, "rb", "closefd"_a = true);
  } catch (...) {
    os.attr("close")(fd);
    throw;
  }
  try {
    py::object st = os.attr("fstat")(fd);
    if (!regular(st)) refuse(tc::str(py::str(path)) + " is not a regular file");
    archive->size = st.attr("st_size").cast<uint64_t>();
    archive->fd = fd;
    archive->pread = os.attr("pread");
    read_directory(*archive);
  } catch (...) {
    try {
      archive->file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  return archive;
}

// ---------------------------------------------------------------------------
// A first pass over the pickle
//
// Unpickling hashes every key it puts into a mapping or a set, and hashing a
// tuple visits all of it, recursively: a tuple nested a million deep overflows
// the C stack, one nested 40 deep that holds the level below twice takes 2^40
// steps, and big integers can be chosen to hash alike (each insertion then
// compares with every earlier key). Of the callables the unpickler admits,
// only OrderedDict hashes what it is given: OrderedDict(pairs) makes a key of
// each pair's first item. (The tensor rebuilds hash nothing and check their
// own arguments, any other global is refused when unpickling reaches it, and
// no other value can be called; items are set or added only on the mappings
// and sets this pass has seen made.) Unpickling also sizes its memo by the
// largest index a file names. This pass walks the opcodes once, tracking only
// what each stack entry is, and refuses such a pickle before it is unpickled.
// The checkpoints torch.save writes hash only short strings and small
// integers, and call OrderedDict with no arguments.

struct PickleValue {
  enum Kind : uint8_t {
    kOther,
    kTuple,
    kList,
    kText,              // a string, `text` saying which
    kDict,              // a dict or an OrderedDict
    kSet,
    kOrderedDict,       // collections.OrderedDict
    kMaybeOrderedDict,  // a global named in a way this pass does not follow
  };
  // The strings naming collections.OrderedDict, the one admitted global whose call hashes.
  enum Text : uint8_t { kOtherText, kUnknownText, kCollections, kOrderedDictName };
  static constexpr uint8_t kNoList = 255;
  Kind kind = kOther;
  Text text = kOtherText;
  uint8_t list_level = kNoList;  // tuples between it and the nearest list within it (0: it is a list)
  bool big_int = false;          // an integer of 8 bytes or more, or a tuple holding one
  uint32_t depth = 0;            // tuple nesting
  uint64_t cost = 1;             // the values a hash of it visits
};

PickleValue::Text text_of(const char* p, size_t len) {
  auto is = [&](const char* text) { return len == std::strlen(text) && std::memcmp(p, text, len) == 0; };
  if (is("collections")) return PickleValue::kCollections;
  if (is("OrderedDict")) return PickleValue::kOrderedDictName;
  return PickleValue::kOtherText;
}

// What the global `module`.`name` is once the unpickler has looked it up, as
// its find_class admits globals.
PickleValue::Kind global_kind(PickleValue::Text module, PickleValue::Text name) {
  if (module == PickleValue::kUnknownText || name == PickleValue::kUnknownText) return PickleValue::kMaybeOrderedDict;
  if (module == PickleValue::kCollections && name == PickleValue::kOrderedDictName) return PickleValue::kOrderedDict;
  return PickleValue::kOther;  // a tensor rebuild, an element type, or a global the unpickler refuses
}

void scan_pickle(const char* data, size_t n) {
  constexpr uint64_t kTupleCost = 10000;
  constexpr uint32_t kTupleDepth = 100;
  std::vector<PickleValue> stack;
  std::vector<size_t> marks;
  std::unordered_map<uint64_t, PickleValue> memo;
  bool numbered_memo = false, counted_memo = false;
  size_t pos = 0;

  auto malformed = [](const std::string& why) { refuse("the checkpoint's pickle is malformed: " + why); };
  auto costly = [&](const PickleValue& v) { return v.big_int || v.cost > kTupleCost || v.depth > kTupleDepth; };
  auto fence = [&] { return marks.empty() ? size_t(0) : marks.back(); };
  auto need = [&](uint64_t k) {
    if (k > n - pos) malformed("it is truncated");
  };
  auto number = [&](int bytes) {
    need(bytes);
    const uint64_t v = little_endian(data + pos, bytes);
    pos += bytes;
    return v;
  };
  auto skip = [&](uint64_t len) {
    need(len);
    pos += len;
  };
  auto line = [&] {
    const void* nl = std::memchr(data + pos, '\n', n - pos);
    if (!nl) malformed("it is truncated");
    const size_t start = pos;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    return std::string(data + start, pos - 1 - start);
  };
  auto top_exists = [&] {
    if (stack.size() <= fence()) malformed("its stack underflows");
  };
  auto pop = [&] {
    top_exists();
    PickleValue v = stack.back();
    stack.pop_back();
    return v;
  };
  auto pop_mark = [&] {
    if (marks.empty()) malformed("it has no mark");
    const size_t mark = marks.back();
    marks.pop_back();
    std::vector<PickleValue> items(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    stack.resize(mark);
    return items;
  };
  using Items = std::vector<PickleValue>::const_iterator;
  auto tuple_value = [&](Items begin, Items end) {
    PickleValue t;
    t.kind = PickleValue::kTuple;
    t.depth = 1;
    for (auto item = begin; item != end; ++item) {
      t.cost = std::min<uint64_t>(t.cost + item->cost, uint64_t(1) << 40);
      t.depth = std::max(t.depth, item->depth + 1);
      t.big_int = t.big_int || item->big_int;
      if (item->list_level != PickleValue::kNoList)
        t.list_level = static_cast<uint8_t>(std::min<int>(t.list_level, item->list_level + 1));
    }
    return t;
  };
  auto tuple_of = [&](const std::vector<PickleValue>& items) {
    stack.push_back(tuple_value(items.begin(), items.end()));
  };
  auto key = [&](const PickleValue& v) {
    if (costly(v))
      refuse("the checkpoint's pickle builds a mapping key that would take too long to hash "
             "(a huge integer, or a tuple nested too deep or too large)");
  };
  // A call of `callable` with `args` (a tuple). OrderedDict(pairs) hashes the
  // first item of each pair: pairs in a list, or a pair that is a list, hold
  // keys this pass cannot see.
  auto call = [&](const PickleValue& callable, const PickleValue& args) {
    if (callable.kind != PickleValue::kOrderedDict && callable.kind != PickleValue::kMaybeOrderedDict) return;
    const std::string calls =
        std::string("the checkpoint's pickle calls ") +
        (callable.kind == PickleValue::kOrderedDict ? "OrderedDict" : "a global it names indirectly");
    if (args.list_level <= 2)
      refuse(calls + " with a list in its arguments, whose items would become mapping keys unchecked");
    if (args.big_int)
      refuse(calls + " with an integer of 8 bytes or more in its arguments, a mapping key that could take too long "
                     "to hash");
    if (args.depth > kTupleDepth)
      refuse(calls + " with arguments nested " + std::to_string(args.depth) + " tuples deep, too deep to hash as "
                     "mapping keys");
    if (args.cost > kTupleCost)
      refuse(calls + " with arguments of more than " + std::to_string(kTupleCost) + " values, too many to hash as "
                     "mapping keys");
  };
  // What a call of `callable` makes, as far as this pass needs to know.
  auto made_by = [](const PickleValue& callable) {
    return callable.kind == PickleValue::kOrderedDict ? PickleValue::kDict : PickleValue::kOther;
  };
  // SETITEM(S) and ADDITEMS call __setitem__ or add on any other value: on two
  // rebuilt tensors, A.add(B) broadcasts them (a view of (N, 1) and one of
  // (1, N) make N * N elements out of a record of N).
  auto target = [&](PickleValue::Kind kind) {
    top_exists();
    if (stack.back().kind != kind)
      refuse(std::string("the checkpoint's pickle ") + (kind == PickleValue::kDict ? "sets items of" : "adds items to") +
             " a value that is not a " + (kind == PickleValue::kDict ? "mapping" : "set"));
  };
  auto integer_text = [&](const std::string& text) {
    size_t digits = 0;
    for (char c : text) digits += (c >= '0' && c <= '9');
    PickleValue v;
    v.big_int = digits > 17;
    stack.push_back(v);
  };
  auto text = [&](PickleValue::Text which) {
    PickleValue v;
    v.kind = PickleValue::kText;
    v.text = which;
    stack.push_back(v);
  };
  // A string read raw from the pickle: `len` bytes at `pos`.
  auto raw_text = [&](uint64_t len) {
    need(len);
    text(text_of(data + pos, static_cast<size_t>(len)));
    pos += len;
  };
  // A string in a text line, kept only when it holds no escapes.
  auto line_text = [&](bool quoted) {
    std::string t = line();
    if (quoted) {
      if (t.size() < 2 || (t[0] != '\'' && t[0] != '"') || t.back() != t[0]) return text(PickleValue::kUnknownText);
      t = t.substr(1, t.size() - 2);
    }
    text(t.find('\\') == std::string::npos ? text_of(t.data(), t.size()) : PickleValue::kUnknownText);
  };
  auto global = [&] {
    const std::string module = line(), name = line();
    return global_kind(text_of(module.data(), module.size()), text_of(name.data(), name.size()));
  };
  auto memo_index = [&](const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
      malformed("a memo index is not a number");
    return static_cast<uint64_t>(std::stoull(text));
  };
  auto put = [&](uint64_t index, bool counted) {
    (counted ? counted_memo : numbered_memo) = true;
    if (counted_memo && numbered_memo) malformed("it numbers its memo in two ways");
    if (index > n) malformed("a memo index lies beyond the pickle");
    top_exists();
    memo[index] = stack.back();
  };
  auto get = [&](uint64_t index) {
    auto found = memo.find(index);
    if (found == memo.end()) malformed("it reads a memo entry it never wrote");
    stack.push_back(found->second);
  };
  auto push = [&](PickleValue::Kind kind = PickleValue::kOther) {
    PickleValue v;
    v.kind = kind;
    if (kind == PickleValue::kList) v.list_level = 0;
    stack.push_back(v);
  };

  for (;;) {
    need(1);
    const unsigned char op = static_cast<unsigned char>(data[pos++]);
    switch (op) {
      case 0x80: number(1); break;                       // PROTO
      case 0x95: number(8); break;                       // FRAME
      case '.': return;                                  // STOP
      case '(': marks.push_back(stack.size()); break;    // MARK
      case '0':                                          // POP (a mark when nothing lies above it)
        if (stack.size() > fence()) stack.pop_back();
        else if (!marks.empty()) marks.pop_back();
        else malformed("its stack underflows");
        break;
      case '1': pop_mark(); break;                       // POP_MARK
      case '2': top_exists(); stack.push_back(stack.back()); break;  // DUP
      case 'N': case 0x88: case 0x89: push(); break;
      case '}': push(PickleValue::kDict); break;
      case 0x8f: push(PickleValue::kSet); break;
      case ']': push(PickleValue::kList); break;
      case ')': tuple_of({}); break;
      case 'J': number(4); push(); break;
      case 'K': number(1); push(); break;
      case 'M': number(2); push(); break;
      case 'G': number(8); push(); break;
      case 'I': case 'L': integer_text(line()); break;
      case 'F': case 'P': line(); push(); break;
      case 'S': line_text(true); break;                  // STRING, UNICODE
      case 'V': line_text(false); break;
      case 'c': push(global()); break;                   // GLOBAL
      case 0x8a: case 0x8b: {                            // LONG1, LONG4
        const uint64_t len = number(op == 0x8a ? 1 : 4);
        if (len > 0x7FFFFFFF) malformed("an integer has a negative length");
        skip(len);
        PickleValue v;
        v.big_int = len >= 8;
        stack.push_back(v);
        break;
      }
      case 'B': skip(number(4)); push(); break;          // BINBYTES
      case 'T': case 'X': {                              // BINSTRING, BINUNICODE
        const uint64_t len = number(4);
        if (op == 'T' && len > 0x7FFFFFFF) malformed("a string has a negative length");
        raw_text(len);
        break;
      }
      case 'C': skip(number(1)); push(); break;          // SHORT_BINBYTES
      case 'U': case 0x8c: raw_text(number(1)); break;   // SHORT_BINSTRING, SHORT_BINUNICODE
      case 0x8d: raw_text(number(8)); break;             // BINUNICODE8
      case 0x8e: case 0x96: skip(number(8)); push(); break;
      case 0x97: case 0x98: malformed("it names out-of-band buffers"); break;
      case 0x82: number(1); push(PickleValue::kMaybeOrderedDict); break;  // EXT1, EXT2, EXT4
      case 0x83: number(2); push(PickleValue::kMaybeOrderedDict); break;
      case 0x84: number(4); push(PickleValue::kMaybeOrderedDict); break;
      case 'a': pop(); top_exists(); break;              // APPEND
      case 'e': pop_mark(); top_exists(); break;         // APPENDS
      case 'l': pop_mark(); push(PickleValue::kList); break;
      case 't': tuple_of(pop_mark()); break;
      case 0x85: { PickleValue a = pop(); tuple_of({a}); break; }
      case 0x86: { PickleValue b = pop(), a = pop(); tuple_of({a, b}); break; }
      case 0x87: { PickleValue c = pop(), b = pop(), a = pop(); tuple_of({a, b, c}); break; }
      case 'd': {                                        // DICT
        std::vector<PickleValue> items = pop_mark();
        for (size_t i = 0; i < items.size(); i += 2) key(items[i]);
        push(PickleValue::kDict);
        break;
      }
      case 's': { pop(); key(pop()); target(PickleValue::kDict); break; }  // SETITEM
      case 'u': {                                        // SETITEMS
        std::vector<PickleValue> items = pop_mark();
        for (size_t i = 0; i < items.size(); i += 2) key(items[i]);
        target(PickleValue::kDict);
        break;
      }
      case 0x90: {                                       // ADDITEMS
        for (const PickleValue& item : pop_mark()) key(item);
        target(PickleValue::kSet);
        break;
      }
      case 0x91: {                                       // FROZENSET
        for (const PickleValue& item : pop_mark()) key(item);
        push();
        break;
      }
      case 'R': {                                        // REDUCE
        PickleValue args = pop(), callable = pop();
        call(callable, args);
        push(made_by(callable));
        break;
      }
      case 'b': pop(); top_exists(); break;              // BUILD
      case 0x81: { pop(); push(made_by(pop())); break; }  // NEWOBJ
      case 0x92: { pop(); pop(); push(made_by(pop())); break; }  // NEWOBJ_EX
      case 'o': case 'i': {                              // OBJ, INST
        PickleValue callable;
        if (op == 'i') callable.kind = global();
        std::vector<PickleValue> items = pop_mark();
        if (op == 'o' && items.empty()) malformed("it calls nothing");
        if (op == 'o') callable = items[0];
        call(callable, tuple_value(items.begin() + (op == 'o' ? 1 : 0), items.end()));
        push(made_by(callable));
        break;
      }
      case 'Q': pop(); push(); break;                    // BINPERSID
      case 0x93: {                                       // STACK_GLOBAL
        const PickleValue name = pop(), module = pop();
        auto named = [](const PickleValue& v) {
          return v.kind == PickleValue::kText ? v.text : PickleValue::kUnknownText;
        };
        push(global_kind(named(module), named(name)));
        break;
      }
      case 'g': get(memo_index(line())); break;
      case 'h': get(number(1)); break;
      case 'j': get(number(4)); break;
      case 'p': put(memo_index(line()), false); break;
      case 'q': put(number(1), false); break;
      case 'r': put(number(4), false); break;
      case 0x94: put(memo.size(), true); break;          // MEMOIZE
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", op);
        malformed(std::string("it holds the unknown opcode ") + hex);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Unpickling tensors

// Whether a view (offset, sizes, strides) lies within a storage of `numel`
// elements and shows at most that many elements: a view showing an element
// more than once (a stride of 0) is refused before anything could expand it
// into memory of its own. A view with no elements may start anywhere up to the
// storage's end.
bool view_fits(int64_t numel, int64_t offset, const std::vector<int64_t>& sizes,
               const std::vector<int64_t>& strides) {
  if (sizes.size() != strides.size() || offset < 0 || offset > numel) return false;
  int64_t last = offset;  // index of the view's last element
  int64_t count = 1;
  bool empty = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < 0 || strides[i] < 0) return false;
    if (sizes[i] == 0) {
      empty = true;
      continue;
    }
    int64_t reach;
    if (__builtin_mul_overflow(sizes[i] - 1, strides[i], &reach) || __builtin_add_overflow(last, reach, &last) ||
        __builtin_mul_overflow(count, sizes[i], &count))
      return false;
  }
  return empty || (last < numel && count <= numel);
}

// One storage record as read: a flat tensor over a copy of its bytes, and the
// element type and count its persistent id gave.
struct StorageRead {
  torch::Tensor flat;
  c10::ScalarType dtype;
  long long numel;
};

// What one read has built: the storages by key (each record read once), the
// memory they own (to tell in constant time whether a tensor lies on one of
// them), and every tensor handed to the unpickled record, which are all
// checked again once the record is complete (a pickled __setstate__ can
// re-point a tensor).
struct __attribute__((visibility("hidden"))) CheckpointRead {
  py::object reader;
  std::shared_ptr<Archive> archive;
  torch::Device device{torch::kCPU};
  std::unordered_map<std::string, StorageRead> storages;
  std::unordered_set<const c10::StorageImpl*> owned;
  std::vector<torch::Tensor> tensors;

  bool owns(const torch::Tensor& t) const { return owned.count(t.storage().unsafeGetStorageImpl()) > 0; }
};

CheckpointRead& read_state(py::handle capsule) {
  return **static_cast<std::shared_ptr<CheckpointRead>*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

// The storage record data/<key>, which must hold exactly `numel` elements of
// `dtype` (its size is known from the archive's directory before it is read):
// a flat tensor over a copy of its bytes that can never grow (PyTorch would
// enlarge it, with uninitialised memory, for a view reaching beyond it).
torch::Tensor storage_tensor(CheckpointRead& read, const std::string& key, c10::ScalarType dtype, long long numel) {
  const std::string name = "data/" + key;
  const ArchiveRecord* record = read.archive->find(name);
  if (!record) refuse("storage " + key + " has no record in the checkpoint");
  const long long item = static_cast<long long>(c10::elementSize(dtype));
  long long expected = 0;
  if (__builtin_mul_overflow(numel, item, &expected) || static_cast<uint64_t>(expected) != record->size)
    refuse("storage " + key + " holds " + std::to_string(record->size) + " bytes, not " + std::to_string(numel) +
           " elements of " + std::to_string(item) + " bytes");
  py::bytes raw = read.reader.attr("get_record")(py::str(name));
  if (PyBytes_GET_SIZE(raw.ptr()) != expected) refuse("storage " + key + " could not be read whole");
  torch::Tensor flat = torch::empty({numel}, torch::TensorOptions().dtype(dtype));
  if (expected > 0) std::memcpy(flat.data_ptr(), PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(expected));
  if (read.device != flat.device()) flat = flat.to(read.device);
  flat.storage().unsafeGetStorageImpl()->set_resizable(false);
  return flat;
}

// The record names PyTorch gives storages: decimal numbers. Anything else
// could name another record (a NUL ends the name, case is ignored).
bool storage_key(py::handle v) {
  PyObject* p = v.ptr();
  if (!PyUnicode_Check(p) || PyUnicode_GET_LENGTH(p) < 1 || PyUnicode_GET_LENGTH(p) > 20) return false;
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(p); ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// persistent_load: ("storage", element type, key, location, element count) ->
// the flat tensor over that storage record, read once however often it is named.
py::object load_storage(CheckpointRead& read, py::handle pid) {
  PyObject* p = pid.ptr();
  bool ok = PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 5;
  if (ok) {
    PyObject* tag = PyTuple_GET_ITEM(p, 0);
    ok = PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "storage") == 0 &&
         THPDtype_Check(PyTuple_GET_ITEM(p, 1)) && storage_key(PyTuple_GET_ITEM(p, 2)) &&
         PyUnicode_Check(PyTuple_GET_ITEM(p, 3)) && PyLong_Check(PyTuple_GET_ITEM(p, 4)) &&
         !PyBool_Check(PyTuple_GET_ITEM(p, 4));
  }
  if (!ok) refuse("unsupported persistent id in checkpoint: " + bounded_repr(pid));
  const std::string key = tc::str(PyTuple_GET_ITEM(p, 2));
  const c10::ScalarType dtype = reinterpret_cast<THPDtype*>(PyTuple_GET_ITEM(p, 1))->scalar_type;
  long long numel = 0;
  if (!int64_value(PyTuple_GET_ITEM(p, 4), &numel) || numel < 0)
    refuse("storage " + key + " claims " + bounded_repr(PyTuple_GET_ITEM(p, 4)) + " elements");
  auto found = read.storages.find(key);
  if (found == read.storages.end()) {
    torch::Tensor flat = storage_tensor(read, key, dtype, numel);
    read.owned.insert(flat.storage().unsafeGetStorageImpl());
    found = read.storages.emplace(key, StorageRead{flat, dtype, numel}).first;
  } else if (found->second.dtype != dtype || found->second.numel != numel) {
    refuse("storage " + key + " is named twice, with different element types or sizes");
  }
  return py::cast(found->second.flat);
}

bool is_text(py::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// The most dimensions a tensor of a checkpoint may have. PyTorch sets no
// limit, but an operation's time grows with the square of the count (a copy
// with 100,000 dimensions takes 20 s); a model's and an optimizer's tensors
// have a handful.
constexpr size_t kTensorDims = 5000;

// An element type's name as PyTorch prints it ("float32").
std::string dtype_name(c10::ScalarType dtype) { return torch::getTHPDtype(dtype)->name; }

// The integers of a tensor's size or stride: a tuple of integers, as torch.save
// writes them. `fits` turns false when one is beyond 64 bits.
std::vector<int64_t> index_tuple(py::handle v, const char* what, bool& fits) {
  PyObject* p = v.ptr();
  bool ok = PyTuple_Check(p);
  for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(p); ++i)
    ok = PyLong_Check(PyTuple_GET_ITEM(p, i)) && !PyBool_Check(PyTuple_GET_ITEM(p, i));
  if (!ok) refuse(std::string("the ") + what + " of a tensor in the checkpoint is " + bounded_repr(v) +
                  ", not a tuple of integers");
  if (static_cast<size_t>(PyTuple_GET_SIZE(p)) > kTensorDims)
    refuse("a tensor in the checkpoint has " + std::to_string(PyTuple_GET_SIZE(p)) + " dimensions, more than the " +
           std::to_string(kTensorDims) + " a checkpoint's tensor may have");
  std::vector<int64_t> out(static_cast<size_t>(PyTuple_GET_SIZE(p)));
  for (size_t i = 0; i < out.size(); ++i) {
    long long value = 0;
    fits = int64_value(PyTuple_GET_ITEM(p, static_cast<Py_ssize_t>(i)), &value) && fits;
    out[i] = value;
  }
  return out;
}

// A tensor's or parameter's requires_grad, which PyTorch takes only as a bool
// and only for element types that can have gradients.
bool requires_grad(py::handle v, const char* what, c10::ScalarType dtype) {
  if (!PyBool_Check(v.ptr()))
    refuse(std::string("the requires_grad of a ") + what + " in the checkpoint is " + bounded_repr(v) +
           ", not True or False");
  const bool wanted = v.ptr() == Py_True;
  if (wanted && !c10::isFloatingType(dtype) && !c10::isComplexType(dtype))
    refuse("a " + std::string(what) + " of " + dtype_name(dtype) + " elements in the checkpoint requires "
           "gradients; only floating point and complex tensors can");
  return wanted;
}

// torch.save writes an empty OrderedDict as a tensor's backward hooks.
void check_hooks(py::handle v, const char* what) {
  if (v.is_none()) return;
  if (!PyDict_Check(v.ptr()))
    refuse(std::string("the backward hooks of a ") + what + " in the checkpoint are " + bounded_repr(v) +
           ", not a mapping");
  if (PyDict_GET_SIZE(v.ptr()) > 0) refuse("refused to load a tensor with backward hooks");
}

// The tensor metadata PyTorch 2 writes: a dict of the conjugate and negative
// bits it sets, applied here as PyTorch's set_tensor_metadata applies them
// (which PyTorch 1.13 lacks, and whose refusals print every argument whole).
void apply_metadata(py::handle v, const torch::Tensor& tensor) {
  if (v.is_none()) return;
  if (!PyDict_Check(v.ptr()))
    refuse("the metadata of a tensor in the checkpoint is " + bounded_repr(v) +
           ", not a mapping of its conj and neg flags");
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  bool conj = false, neg = false;
  while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
    const bool is_conj = is_text(key, "conj");
    if (!is_conj && !is_text(key, "neg"))
      refuse("the metadata of a tensor in the checkpoint holds " + bounded_repr(key) +
             "; it may hold only the conj and neg flags");
    if (!PyBool_Check(value))
      refuse(std::string("the ") + (is_conj ? "conj" : "neg") + " flag of a tensor in the checkpoint is " +
             bounded_repr(value) + ", not True or False");
    (is_conj ? conj : neg) = value == Py_True;
  }
  const c10::ScalarType dtype = tensor.scalar_type();
  if (conj && !c10::isComplexType(dtype))
    refuse("a tensor of " + dtype_name(dtype) + " elements in the checkpoint is marked conjugate; only a complex "
           "tensor can be");
  if (neg && dtype == c10::ScalarType::Bool)
    refuse("a tensor of bool elements in the checkpoint is marked negative; a bool tensor cannot be");
  tensor._set_conj(conj);
  tensor._set_neg(neg);
}

// torch._utils._rebuild_tensor_v2 (storage, offset, size, stride,
// requires_grad, backward hooks[, metadata]) over a storage of this read, once
// every argument is as torch.save writes it and the view is known to lie
// within that storage. Checkpoints carry no backward hooks.
py::object rebuild_tensor(CheckpointRead& read, py::args args) {
  if (args.size() < 6 || args.size() > 7)
    refuse("malformed tensor record in checkpoint: " + std::to_string(args.size()) +
           " arguments to rebuild a tensor, not 6 or 7");
  if (!THPVariable_Check(args[0].ptr()) || !read.owns(THPVariable_Unpack(args[0].ptr())))
    refuse("malformed tensor record in checkpoint: it rebuilds a tensor over " + bounded_repr(args[0]) +
           ", not over a storage of the checkpoint");
  const torch::Tensor& storage = THPVariable_Unpack(args[0].ptr());
  const int64_t numel = static_cast<int64_t>(storage.storage().nbytes() / storage.element_size());
  if (!PyLong_Check(args[1].ptr()) || PyBool_Check(args[1].ptr()))
    refuse("the storage offset of a tensor in the checkpoint is " + bounded_repr(args[1]) + ", not an integer");
  long long offset = 0;
  bool fits = int64_value(args[1], &offset);
  const std::vector<int64_t> sizes = index_tuple(args[2], "size", fits), strides = index_tuple(args[3], "stride", fits);
  if (sizes.size() != strides.size())
    refuse("a tensor in the checkpoint has size " + bounded_repr(args[2]) + " and stride " + bounded_repr(args[3]) +
           ", of different lengths");
  if (!fits || !view_fits(numel, offset, sizes, strides)) {
    int64_t count = 1;
    bool counted = fits;
    for (int64_t size : sizes) counted = counted && size >= 0 && !__builtin_mul_overflow(count, size, &count);
    if (counted && count > numel)
      refuse("tensor of size " + bounded_repr(args[2]) + " and stride " + bounded_repr(args[3]) + " shows " +
             std::to_string(count) + " elements, more than its storage of " + std::to_string(numel) + " holds");
    refuse("tensor of size " + bounded_repr(args[2]) + ", stride " + bounded_repr(args[3]) + " and offset " +
           bounded_repr(args[1]) + " does not fit its storage of " + std::to_string(numel) + " elements");
  }
  const bool grad = requires_grad(args[4], "tensor", storage.scalar_type());
  check_hooks(args[5], "tensor");
  torch::Tensor tensor = torch::empty({0}, storage.options()).set_(storage.storage(), offset, sizes, strides);
  if (args.size() == 7) apply_metadata(args[6], tensor);
  read.tensors.push_back(tensor);
  py::object result = py::cast(tensor);
  if (grad) result.attr("requires_grad_")(true);
  return result;
}

// torch._utils._rebuild_parameter (tensor, requires_grad, backward hooks) over
// a tensor of this read.
py::object rebuild_parameter(CheckpointRead& read, py::args args) {
  if (args.size() != 3)
    refuse("malformed parameter record in checkpoint: " + std::to_string(args.size()) +
           " arguments to rebuild a parameter, not 3");
  if (!THPVariable_Check(args[0].ptr()) || !read.owns(THPVariable_Unpack(args[0].ptr())))
    refuse("malformed parameter record in checkpoint: it rebuilds a parameter from " + bounded_repr(args[0]) +
           ", not from a tensor of the checkpoint");
  requires_grad(args[1], "parameter", THPVariable_Unpack(args[0].ptr()).scalar_type());
  check_hooks(args[2], "parameter");
  py::object param = py::module_::import("torch._utils").attr("_rebuild_parameter")(*args);
  read.tensors.push_back(THPVariable_Unpack(param.ptr()));
  return param;
}

// Every tensor of the record, as it stands once unpickling is done, still lies
// within a storage of this read and has no hooks.
void check_tensors(const CheckpointRead& read) {
  std::vector<torch::Tensor> all = read.tensors;
  for (const auto& entry : read.storages) all.push_back(entry.second.flat);
  for (const torch::Tensor& t : all) {
    const int64_t numel = static_cast<int64_t>(t.storage().nbytes() / t.element_size());
    std::vector<int64_t> sizes(t.sizes().begin(), t.sizes().end());
    std::vector<int64_t> strides(t.strides().begin(), t.strides().end());
    if (!read.owns(t) || !view_fits(numel, t.storage_offset(), sizes, strides))
      refuse("a tensor of the checkpoint does not fit its storage");
    if (tc::truthy(py::cast(t).attr("_backward_hooks"))) refuse("refused to load a tensor with backward hooks");
  }
}

// An unpickler that rebuilds tensors and plain data and nothing else: no other
// global can be named, so a crafted file cannot run code. Storages come from
// the archive's data/<key> records, placed on the trainer's device.
py::object restricted_unpickler_class() {
  static py::handle cls =
      tc::ClassBuilder(py::module_::import("pickle").attr("Unpickler"), "_CheckpointUnpickler",
                       py::str(tc::bound_module_name()))
          .def("find_class",
               [](py::object self, py::object module, py::object name) -> py::object {
                 if (is_text(module, "collections") && is_text(name, "OrderedDict"))
                   return py::module_::import("collections").attr("OrderedDict");
                 py::object capsule = self.attr("_read");
                 if (is_text(module, "torch._utils") && is_text(name, "_rebuild_tensor_v2"))
                   return py::cpp_function(
                       [capsule](py::args args) { return rebuild_tensor(read_state(capsule), args); },
                       py::name("_rebuild_tensor_v2"));
                 if (is_text(module, "torch._utils") && is_text(name, "_rebuild_parameter"))
                   return py::cpp_function(
                       [capsule](py::args args) { return rebuild_parameter(read_state(capsule), args); },
                       py::name("_rebuild_parameter"));
                 if (is_text(module, "torch"))
                   for (const auto& st : kStorageTypes)
                     if (is_text(name, st.first)) return py::module_::import("torch").attr(st.second);
                 refuse("refused to load " + quote_name(module) + "." + quote_name(name) +
                        ": a checkpoint may hold only tensors and plain data");
               },
               py::arg("module"), py::arg("name"))
          .def("persistent_load",
               [](py::object self, py::object pid) -> py::object {
                 return load_storage(read_state(self.attr("_read")), pid);
               },
               py::arg("pid"))
          .finish()
          .release();
  return py::reinterpret_borrow<py::object>(cls);
}

// Closes a file when the read is over, however it ends.
struct __attribute__((visibility("hidden"))) ClosingFile {
  py::object file;
  ~ClosingFile() {
    try {
      file.attr("close")();
    } catch (...) {
    }
  }
};

// One reader on every PyTorch version. torch.load's weights-only mode is not
// enough: PyTorch 2 builds a storage of the size the archive claims over a
// shorter record, and 1.13 rejects every float (so no optimizer state would
// load) and ignores a custom pickle module. The archive's directory is checked
// first (above), then the archive is opened with PyTorch's own zip reader and
// unpickled by the restricted unpickler above; no tensor reaches the caller
// before its storage and view are checked.
py::object read_checkpoint(py::handle path, py::handle device) {
  py::object torch = tc::module_attr("torch");
  auto read = std::make_shared<CheckpointRead>();
  read->device = torch::Device(tc::str(py::str(device)));
  read->archive = open_archive(path);
  ClosingFile closing{read->archive->file};
  const Archive& archive = *read->archive;

  // PyTorch's reader reads .data/version when there is one (TorchScript's
  // archives have it), else version.
  const ArchiveRecord* version = archive.find(".data/version");
  if (!version) version = archive.find("version");
  if (!version) refuse("not a checkpoint: the archive has no version record");
  check_version(archive, *version);
  const ArchiveRecord* order = archive.find("byteorder");
  if (order && order->size > 16)
    refuse("checkpoint with a byte order record of " + std::to_string(order->size) + " bytes");
  if (!archive.find("data.pkl")) refuse("not a checkpoint: the archive has no data.pkl record");

  read->reader = torch.attr("_C").attr("PyTorchFileReader")(archive.file);
  // PyTorch's reader must see the records just checked, and no others.
  py::list names = read->reader.attr("get_all_records")();
  bool same = py::len(names) == archive.records.size();
  for (size_t i = 0; same && i < names.size(); ++i)
    same = PyUnicode_Check(names[i].ptr()) && archive.find(tc::str(names[i])) != nullptr;
  if (!same) refuse("not a checkpoint: its zip directory reads differently than it was checked");

  if (order) {
    py::bytes raw = read->reader.attr("get_record")("byteorder");
    const std::string text = raw.cast<std::string>();
    if (text != "little" && text != "big") refuse("checkpoint with an unknown byte order " + bounded_repr(raw));
    if (text != tc::str(py::module_::import("sys").attr("byteorder")))
      refuse("checkpoint written with " + text + "-endian byte order");
  }

  py::bytes pickled = read->reader.attr("get_record")("data.pkl");
  scan_pickle(PyBytes_AS_STRING(pickled.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr())));
  py::capsule capsule(new std::shared_ptr<CheckpointRead>(read),
                      [](void* p) { delete static_cast<std::shared_ptr<CheckpointRead>*>(p); });
  py::object data = py::module_::import("io").attr("BytesIO")(pickled);
  py::object unpickler = restricted_unpickler_class()(data, "encoding"_a = "utf-8");
  unpickler.attr("_read") = capsule;
  py::object record = unpickler.attr("load")();
  check_tensors(*read);
  if (!PyDict_Check(record.ptr())) refuse("the checkpoint holds " + a_type(record) + ", not a mapping");
  read->reader = py::none();
  return record;
}

// Errors of the ordinary kinds are reported and the load goes on; interrupts
// and exit requests pass.
bool ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The record in `path`, every failure to read it as one RuntimeError.
// The text of the exception being handled, as a warning line shows it; an
// interrupt or exit request is raised again.
std::string handled_error_text() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return error_text(e);
  } catch (const c10::Error& e) {
    return cut_text(e.what_without_backtrace(), 1000);
  } catch (const std::exception& e) {
    return cut_text(e.what(), 1000);
  }
}

py::object read_record(py::handle path, py::handle device) {
  try {
    return read_checkpoint(path, device);
  } catch (...) {
    tc::runtime_error("Failed to load checkpoint file: " + handled_error_text());
  }
}

}  // namespace fenwold
